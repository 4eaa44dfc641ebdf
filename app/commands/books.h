// The book commands: a folder of the vault made a book, its title, author, target, alignments
// and chapter order, the list of books and the whole book as HTML for the print view. Each takes
// a copy of the open vault and answers at once.
#pragma once

namespace zarni {

class CommandTable;

void register_books(CommandTable& table);

}  // namespace zarni
