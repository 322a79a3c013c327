#include <gtest/gtest.h>

#include "e2e/harness.h"

int main(int argc, char** argv) {
    // The binary doubles as a small program that end-to-end tests run inside a session.
    if (corvel::test::runHelperRole(argc, argv)) return 0;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
