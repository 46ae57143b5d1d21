/*
 * Checks how the OTLP variables become settings and how a body is posted with them. The settings
 * tests pass literal environments, so the variables of the test process play no part. The export
 * test talks to one loopback server whose mode changes between three calls: it accepts, then
 * fails, then hangs. The text "s3cret" stands in the header values throughout, so that finding it
 * in an error message shows a leak.
 */
#include "engine/otlp_export.h"

#include <gtest/gtest.h>

#include "testing/loopback_http_server.h"

namespace vortan {
namespace {

TEST(OtlpSettings, EndpointsProtocolAndHeaders) {
  struct Case {
    const char* name;
    platform::Env env;
    // Error cases also leave it at nullopt, but there it is not compared.
    std::optional<std::string> url;  // nullopt: no export
    std::vector<std::string> headers = {};
    // A part of the expected message; when not empty, the call has to fail.
    std::string error = {};
  };
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"the base endpoint gains the traces path",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318/"}},
       "http://127.0.0.1:4318/v1/traces"},
      {"the traces endpoint is taken whole",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://b:2/custom"}},
       "http://b:2/custom"},
      {"http/json is the protocol taken",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}},
       "http://a:1/v1/traces"},
      {"another protocol is refused",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}},
       std::nullopt,
       {},
       "the OTLP protocol grpc is not supported"},
      {"the traces protocol wins",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
        {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/json"}},
       "http://a:1/v1/traces"},
      {"a disabled SDK exports nothing",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"}, {"OTEL_SDK_DISABLED", "true"}},
       std::nullopt},
      {"not an http URL",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "file:///etc"}},
       std::nullopt,
       {},
       "the OTLP endpoint"},
      {"headers, percent-decoded, the traces ones after",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"},
        {"OTEL_EXPORTER_OTLP_HEADERS", " authorization = Bearer%20s3cret , x-tenant=blue,"},
        {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x-extra=1"}},
       "http://a:1/v1/traces",
       {"authorization: Bearer s3cret", "x-tenant: blue", "x-extra: 1"}},
      {"a header line break is refused without showing the value",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"},
        {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=s3cret%0d%0aHost: evil"}},
       std::nullopt,
       {},
       "control character"},
      {"an entry without a value",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"}, {"OTEL_EXPORTER_OTLP_HEADERS", "s3cret"}},
       std::nullopt,
       {},
       "without \"=\""},
  };
  for (const Case& c : cases) {
    auto settings = otlp_settings(c.env);
    if (!c.error.empty()) {
      // Fatal, so one failing case ends the whole table; the case's name tells which.
      ASSERT_FALSE(settings.has_value()) << c.name;
      EXPECT_NE(settings.error().message.find(c.error), std::string::npos)
          << c.name << ": " << settings.error().message;
      // Checked for each error case, though only the line break and the entry without "=" put the
      // text into their input.
      EXPECT_EQ(settings.error().message.find("s3cret"), std::string::npos) << c.name;
      continue;
    }
    // The message is built only when the assertion fails, so error() is not asked of a success.
    ASSERT_TRUE(settings.has_value()) << c.name << ": " << settings.error().message;
    // The outer value tells success from error, the inner one whether there is anything to export.
    ASSERT_EQ(settings->has_value(), c.url.has_value()) << c.name;
    if (c.url) {
      EXPECT_EQ((*settings)->url, *c.url) << c.name;
      // Order counts. The spaces around the name and value are gone, "%20" is decoded, and the
      // trailing comma adds no header.
      EXPECT_EQ((*settings)->headers, c.headers) << c.name;
      // No case sets OTEL_SERVICE_NAME, so the default is expected each time.
      EXPECT_EQ((*settings)->service_name, "vortan");
    }
  }
}

TEST(OtlpSettings, HeaderValuesAreSecrets) {
  auto settings = otlp_settings({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"},
                                 {"OTEL_EXPORTER_OTLP_HEADERS", "a=s3cret,b="},
                                 {"OTEL_SERVICE_NAME", "api"}});
  ASSERT_TRUE(settings && *settings);
  // "s3cret" has no escapes and so appears once, the empty value of b adds nothing, and the whole
  // variable comes last.
  EXPECT_EQ((*settings)->secrets, (std::vector<std::string>{"s3cret", "a=s3cret,b="}));
  EXPECT_EQ((*settings)->service_name, "api");
}

TEST(OtlpExport, PostsOnceWithTheHeadersAndGivesUpOnASilentCollector) {
  testing::LoopbackHttpServer server;
  // Nothing can connect to port 0, so the calls below would be pointless without a real one.
  ASSERT_NE(server.port(), 0);
  // Filled in by hand, past otlp_settings, so the URL is already whole and the header is a ready
  // line.
  OtlpSettings settings{.url = server.url() + "/v1/traces",
                        .headers = {"authorization: Bearer s3cret"},
                        .service_name = "vortan",
                        .secrets = {"s3cret"}};
  ASSERT_TRUE(export_spans(settings, R"({"resourceSpans":[]})").has_value());
  EXPECT_EQ(server.stored("/v1/traces"), R"({"resourceSpans":[]})");
  // Read before the later calls add requests of their own; a single entry shows that a success is
  // not repeated.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(request.rfind("POST /v1/traces", 0), 0u) << request;
  EXPECT_NE(request.find("authorization: Bearer s3cret"), std::string::npos) << request;
  // This header is not in the settings: it comes from the content type export_spans passes along.
  EXPECT_NE(request.find("Content-Type: application/json"), std::string::npos) << request;

  server.set_mode(testing::LoopbackHttpServer::Mode::Fail);
  auto refused = export_spans(settings, "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("answered 500"), std::string::npos);

  // No answer arrives in this mode, so the call ends through k_export_limit and the test waits
  // about a second here.
  server.set_mode(testing::LoopbackHttpServer::Mode::Hang);
  auto silent = export_spans(settings, "{}");
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message.find("s3cret"), std::string::npos) << silent.error().message;
}

TEST(OtlpExport, KeepsOnlyTheTraceVariables) {
  // "XOTEL_A" holds the prefix, but not at its start, and has to be dropped like "HOME".
  EXPECT_EQ(trace_variables_of({{"TRACEPARENT", "p"},
                                {"TRACESTATE", "s"},
                                {"OTEL_EXPORTER_OTLP_ENDPOINT", "e"},
                                {"HOME", "/root"},
                                {"XOTEL_A", "x"}}),
            (platform::Env{
                {"OTEL_EXPORTER_OTLP_ENDPOINT", "e"}, {"TRACEPARENT", "p"}, {"TRACESTATE", "s"}}));
}

}  // namespace
}  // namespace vortan
