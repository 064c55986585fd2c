#pragma once
// The test program's own curl_easy_init: the real one, unless a test asks it
// to fail, as it does when memory runs out.

namespace kp::test {

// The next `count` calls of curl_easy_init give no handle.
void fail_next_curl_easy_inits(int count);

}  // namespace kp::test
