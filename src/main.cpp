#include "shell/app.h"

int main() {
    kp::run();
}
