#include "forwarder/Endpoint.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

std::string urlOf(const std::string& text, const std::string& path) {
  const auto endpoint = endpointFrom(text, path);
  return endpoint.value ? endpoint.value->url : "refused: " + endpoint.error->description;
}

bool isRefused(const std::string& text) { return !endpointFrom(text, "v1/logs").value; }

TEST(Endpoint, GetsThePathOfTheSignal) {
  EXPECT_EQ(urlOf("https://c.example:4318", "v1/logs"), "https://c.example:4318/v1/logs");
  EXPECT_EQ(urlOf("https://c.example/", "v1/logs"), "https://c.example/v1/logs");
  EXPECT_EQ(urlOf("https://c.example/otlp", "v1/logs"), "https://c.example/otlp/v1/logs");
  EXPECT_EQ(urlOf("https://c.example/a/?k=1", "v1/logs"),
            "https://c.example/a/v1/logs?k=1");
}

TEST(Endpoint, OfOneSignalIsTakenAsItIs) {
  EXPECT_EQ(urlOf("https://c.example/mine", ""), "https://c.example/mine");
  EXPECT_EQ(urlOf("https://c.example", ""), "https://c.example/");
  EXPECT_EQ(urlOf("https://c.example?k=1", ""), "https://c.example/?k=1");
}

TEST(Endpoint, IsShownWithoutWhatMayBeSecret) {
  EXPECT_EQ(endpointFrom("HTTPS://C.example:1/p?key=secret", "v1/logs").value->place,
            "https://c.example:1");
}

TEST(Endpoint, MayBeUnencryptedOnThisMachineOnly) {
  for (const char* text : {"http://localhost:4318", "http://127.0.0.1", "http://[::1]:1/",
                           "HTTP://LocalHost", "http://127.255.0.9"}) {
    EXPECT_FALSE(isRefused(text)) << text;
  }
  for (const char* text :
       {"http://c.example", "http://127.0.0.1.example", "http://localhost.example",
        "http://127.1", "http://0127.0.0.1", "http://127.0.0.256", "http://[::2]",
        "http://0.0.0.0", "http://2130706433", "http://192.168.0.1",
        "http://[::ffff:127.0.0.1]", "http://127.0.0.1.", "http://127.0.0.-1"}) {
    const auto refused = endpointFrom(text, "v1/logs");
    ASSERT_TRUE(refused.error) << text;
    EXPECT_EQ(refused.error->description,
              "it is on another machine, to which only https is spoken")
        << text;
  }
}

TEST(Endpoint, IsRefusedWhereTwoReadersCouldDiffer) {
  for (const char* text :
       {"", "collector", "c.example:4318", "ftp://c.example", "https://", "https:///v1",
        "http://localhost@c.example", "http://localhost\\@c.example",
        "http://c.example#@localhost/", "https://c.example:0", "https://c.example:65536",
        "https://c.example:", "https://c.example:1x", "https://c example",
        "https://c.example\n", "https://c.ex\xc3\xa4mple", "https://user:p@c.example"}) {
    EXPECT_TRUE(isRefused(text)) << text;
  }
}

TEST(Endpoint, IsRefusedWithoutRepeatingIt) {
  EXPECT_EQ(endpointFrom("https://user:secret@c.example", "").error->description,
            "it has a user name; secrets belong into headers");
}

}  // namespace
}  // namespace ostrel
