#include <gtest/gtest.h>
TEST(Tracer, Placeholder) {}
