#include "config/config.h"

#include <gtest/gtest.h>

TEST(Config, Placeholder) { EXPECT_EQ(kp::PanelConfig{}.panel_id, "panel-1"); }
