// Small handlers for tests of the HTTP layer: they answer with what they saw
// of the request, so a test can tell exactly what reached the handler.
#pragma once
#include <atomic>
#include <string>

#include "http/handler.h"

namespace mossgate::testing {

// Reads the whole body through the body reader, then answers 200 with
// "METHOD PATH?QUERY\n" followed by the body (PATH with bytes below 0x20 as
// \xHH). When the body read fails, the reply has "X-Body-Error: <message>".
http::Handler echoHandler();

// Answers 200 with the text given, never reading the body, and counts calls.
http::Handler fixedHandler(std::string text, std::atomic<int>* calls = nullptr);

// "METHOD PATH?QUERY" as echoHandler prints it.
std::string describeRequest(const http::Request& req);

}  // namespace mossgate::testing
