// title_test's main: GoogleTest's own, here so that every way of providing
// GoogleTest (sources or an installed package) serves.
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
