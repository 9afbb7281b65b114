#include <gtest/gtest.h>

#include <QCoreApplication>

// The storage manager reports through the message layer, which needs an application object.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
