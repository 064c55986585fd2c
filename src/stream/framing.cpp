#include "stream/framing.h"

namespace kp {

Status SseFramer::feed(std::string_view chunk) {
    pending_.append(chunk);
    (void)app_;
    return success();
}

}  // namespace kp
