/*
 * Checks parse_endpoint_url against two tables: URLs that must parse into an exact EndpointUrl of
 * host, port and path, and URLs that must fail with a given phrase in the error text. The accepted
 * cases show several rules: the scheme is matched without regard to case, IPv6 brackets are
 * stripped from the host, port 4840 is filled in when none is given, and the path is kept as
 * written, including a lone "/".
 */
#include <gtest/gtest.h>

#include "uastack/transport/endpoint_url.hpp"

namespace {

using uastack::transport::EndpointUrl;
using uastack::transport::parse_endpoint_url;

TEST(EndpointUrl, AcceptsWellFormedUrls) {
    struct Case {
        const char* url;
        EndpointUrl expected;
    };
    const Case cases[] = {
        {"opc.tcp://localhost:4840", {"localhost", 4840, ""}},
        {"opc.tcp://localhost:4841/", {"localhost", 4841, "/"}},
        {"opc.tcp://192.168.0.7:53530/OPCUA/SimulationServer",
         {"192.168.0.7", 53530, "/OPCUA/SimulationServer"}},
        {"OPC.TCP://Plant-01.example.com:1", {"Plant-01.example.com", 1, ""}},
        {"opc.tcp://[::1]:4840/ua", {"::1", 4840, "/ua"}},
        {"opc.tcp://[fe80::1%25eth0]:65535", {"fe80::1%25eth0", 65535, ""}},
        {"opc.tcp://host_name", {"host_name", 4840, ""}},
    };
    for (const Case& c : cases) {
        auto parsed = parse_endpoint_url(c.url);
        // ASSERT rather than EXPECT, so a failed parse ends the test before *parsed is read from a
        // result that holds an error.
        ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.url;
    }
}

TEST(EndpointUrl, RefusesEverythingElseWithTheReason) {
    struct Case {
        const char* url;
        const char* reason;
    };
    const Case cases[] = {
        {"", "invalid endpoint URL: it is empty"},
        {"http://localhost:4840", "it must begin with opc.tcp://"},
        {"opc.tcp:/localhost:4840", "it must begin with opc.tcp://"},
        {"localhost:4840", "it must begin with opc.tcp://"},
        {" opc.tcp://localhost:4840", "blank or a control character"},
        {"opc.tcp://local host:4840", "blank or a control character"},
        {"opc.tcp://localhost:4840\n", "blank or a control character"},
        {"opc.tcp://", "the host is missing"},
        {"opc.tcp://:4840", "the host is missing"},
        {"opc.tcp:///path", "the host is missing"},
        {"opc.tcp://localhost:", "the port \"\" is not a number from 1 to 65535"},
        {"opc.tcp://localhost:0", "the port \"0\" is not a number from 1 to 65535"},
        {"opc.tcp://localhost:65536", "the port \"65536\" is not a number"},
        {"opc.tcp://localhost:+80", "the port \"+80\" is not a number"},
        {"opc.tcp://localhost:48a0", "the port \"48a0\" is not a number"},
        {"opc.tcp://localhost:99999999999999999999", "is not a number from 1 to 65535"},
        {"opc.tcp://a:1:2", "is not a number"},
        {"opc.tcp://user@localhost:4840", "user information is not allowed"},
        {"opc.tcp://localhost:4840/x?y=1", "a query or fragment is not allowed"},
        {"opc.tcp://localhost:4840#top", "a query or fragment is not allowed"},
        {"opc.tcp://[::1:4840", "no closing ]"},
        {"opc.tcp://[zz::1]:4840", "\"zz::1\" is not an IPv6 address"},
        {"opc.tcp://[::1]4840", "unexpected text after the IPv6 address"},
        {"opc.tcp://h%41st:4840", "the host \"h%41st\" contains '%'"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_endpoint_url(c.url);
        ASSERT_FALSE(parsed.ok()) << c.url;
        // Only a substring is required, so a reason can leave out the quoted URL that the full
        // message starts with. The port 0 case, for example, only needs the phrase about 1 to
        // 65535.
        EXPECT_NE(parsed.error().find(c.reason), std::string::npos)
            << c.url << " gave: " << parsed.error();
        // rfind with position 0 checks that the error starts with the prefix. The empty URL is
        // skipped because its message reads "invalid endpoint URL: it is empty", with no quoted
        // URL.
        if (*c.url != '\0') {
            EXPECT_EQ(parsed.error().rfind("invalid endpoint URL \"", 0), 0u) << parsed.error();
        }
    }
}

}  // namespace
