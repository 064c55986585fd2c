#include "notify/notify.h"

namespace kp {

void notify_new_event(std::string_view /*data*/, AppHandle& /*app*/) {}

}  // namespace kp
