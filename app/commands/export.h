// The export commands: a book as PDF, Word or EPUB, a note as PDF or Word, each to a file the
// user picks in the save dialog (`choose_export_file`). They run as tasks of the runtime: the
// dialog and the file building block the task's own thread; a PDF is printed by the main loop in
// a hidden web view while the task waits. A cancelled dialog answers null and writes nothing.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarni {

class CommandTable;
class App;

// The save dialog titled "native.dialog.export" suggesting the source's stem with `extension`,
// with one filter named by `filter_key`; none when cancelled or when the source has no name.
std::optional<std::filesystem::path> choose_export_file(App& app, std::string_view source, std::string_view filter_key,
                                                        std::string_view extension);

// The name offered for a book: its title with \ / : * ? " < > | each replaced by a space, and ".md".
std::string book_export_source(std::string_view title);

void register_export(CommandTable& table);

}  // namespace zarni
