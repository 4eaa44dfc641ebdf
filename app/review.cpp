// Weekly review and wiki page commands.
#include "review.h"

#include "commands.h"

namespace zarni {

void register_review(CommandTable& /*table*/) {}

}  // namespace zarni
