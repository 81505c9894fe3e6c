#pragma once
// Every command of the product, in one place: the composition root that ties
// each unit's command bodies to the table in core/.
#include <vector>

#include "core/command_table.h"

namespace nimbrel {

// Every command of the product whose body exists.
std::vector<CommandSpec> command_list();

}  // namespace nimbrel
