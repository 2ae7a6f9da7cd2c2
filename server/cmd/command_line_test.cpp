/*
 * Checks the command line in the two steps the server uses, parsing and then applying to a config,
 * followed by the arguments that parsing must refuse. No file is opened: the paths are only
 * compared as strings.
 */
#include "server/cmd/command_line.h"

#include <gtest/gtest.h>

namespace mivora {
namespace {

TEST(CommandLine, OptionsOverrideTheConfigFile) {
    CommandLine parsed;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(
        {"--config", "/tmp/a.json", "--listen", "127.0.0.1", "--port", "0", "--database", "/tmp/g.sqlite3"}, parsed,
        error))
        << error;
    EXPECT_EQ(parsed.configPath, "/tmp/a.json");
    ServerConfig config;
    config.listenAddress = "0.0.0.0";
    // Not zero, so that the 0 from the command line is seen to replace it; a test of the value
    // instead of its presence would leave 53000.
    config.listenPort = 53000;
    config.databasePath = "/var/lib/x";
    ApplyCommandLine(parsed, config);
    EXPECT_EQ(config.listenAddress, "127.0.0.1");
    EXPECT_EQ(config.listenPort, 0);
    EXPECT_EQ(config.databasePath, "/tmp/g.sqlite3");
}

TEST(CommandLine, WithoutOptionsTheConfigFileDecides) {
    CommandLine parsed;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({}, parsed, error)) << error;
    EXPECT_EQ(parsed.configPath, "/etc/mivora-updated.json");
    ServerConfig config;
    // An option that was not given must leave this value alone.
    config.listenPort = 1234;
    ApplyCommandLine(parsed, config);
    EXPECT_EQ(config.listenPort, 1234);
}

TEST(CommandLine, RefusesBadOptions) {
    struct Case {
        std::vector<std::string> arguments;
        const char* errorMentions;
    };
    // These cover a missing value, an empty one, the first number above the port range, a sign
    // that strtoul would accept, and trailing text.
    const Case cases[] = {
        {{"--verbose"}, "unknown option --verbose"},  {{"--port"}, "--port needs a value"},
        {{"--config", ""}, "--config needs a value"}, {{"--port", "65536"}, "not a port number"},
        {{"--port", "-1"}, "not a port number"},      {{"--port", "80x"}, "not a port number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorMentions);
        CommandLine parsed;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(c.arguments, parsed, error));
        EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace mivora
