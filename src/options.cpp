#include "options.h"

namespace ciconfig {

Options CLI;

}  // namespace ciconfig
