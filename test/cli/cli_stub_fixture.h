#ifndef BRIVANE_TEST_CLI_CLI_STUB_FIXTURE_H
#define BRIVANE_TEST_CLI_CLI_STUB_FIXTURE_H

// A fixture that runs the real brivo-cli against a stub JSON-RPC server, in a data directory
// of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_process.h"
#include "daemon/test_support.h"
#include "stub_rpc_server.h"

namespace brivane::test {

class CliStubFixture : public ::testing::Test {
protected:
    // brivo-cli on regtest with `words` after the options that point it at the stub.
    CliResult Run(std::vector<std::string> words) {
        std::vector<std::string> all = {"--network", "regtest", "--data-dir", dir_.path().string(), "--rpc-port",
                                        std::to_string(server_.port())};
        all.insert(all.end(), words.begin(), words.end());
        return RunCli(all);
    }

    TempDir dir_;
    StubRpcServer server_;
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_CLI_CLI_STUB_FIXTURE_H
