#include "expect.hpp"
TEST(Watch, Placeholder) {}
