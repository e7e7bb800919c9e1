// The TwiML documents the application answers Twilio with. Each is the XML declaration followed
// at once by one <Response> element; every inserted text goes through `twiml_escape`.
//
//   connect: <Response><Connect><Stream url="…"><Parameter name="…" value="…"/>…</Stream></Connect><Hangup/></Response>
//   dial:    <Response><Dial>…</Dial></Response>
//   reject:  <Response><Reject reason="busy"/></Response>
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortell::telephony::twilio {

inline constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// The content type of every TwiML answer.
inline constexpr std::string_view kTwimlContentType = "text/xml; charset=utf-8";

// "&", "<", ">", the double quote and the apostrophe as entities; control characters below 32
// dropped except tab, line feed and carriage return; everything else unchanged.
std::string twiml_escape(std::string_view text);

// Opens a media stream to `url` with custom parameters (in the order given), then hangs up when
// the stream ends.
std::string twiml_connect_stream(std::string_view url, const std::vector<std::pair<std::string, std::string>>& parameters);
// Dials `number`.
std::string twiml_dial(std::string_view number);
// Refuses the call as busy.
std::string twiml_reject();

}  // namespace vortell::telephony::twilio
