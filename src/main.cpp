#include "app/app.h"

int main() {
    return kp::run();
}
