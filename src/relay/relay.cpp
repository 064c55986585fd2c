#include "relay/relay.h"

namespace kp {

void api_request(AppState& /*state*/, const std::string& /*method*/, const std::string& /*path*/,
                 const std::optional<std::string>& /*body*/, RelayDone done) {
    done(Error{"not implemented"});
}

}  // namespace kp
