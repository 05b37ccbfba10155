#include <gtest/gtest.h>
TEST(TestNode, Placeholder) {}
