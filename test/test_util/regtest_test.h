#ifndef BRIVANE_TEST_TEST_UTIL_REGTEST_TEST_H
#define BRIVANE_TEST_TEST_UTIL_REGTEST_TEST_H

// A test that needs the process-wide network to be regtest (to encode and decode its addresses,
// build its blocks, or read what a regtest node wrote). Mainnet, the process's default, is
// selected again afterwards, so that no later test of the same program inherits regtest.

#include <gtest/gtest.h>

#include "config/current_network.h"
#include "config/network_id.h"

namespace brivane::test {

class RegtestTest : public ::testing::Test {
protected:
    void SetUp() override { config::SelectNetwork(config::NetworkId::regtest); }
    void TearDown() override { config::SelectNetwork(config::NetworkId::mainnet); }
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_TEST_UTIL_REGTEST_TEST_H
