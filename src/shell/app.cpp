#include "shell/app.h"

#include <cstdlib>

namespace kp {

void run() { std::exit(0); }

}  // namespace kp
