/*
 * Builds each document by plain string concatenation: the tags are literals, and every text that
 * comes in as an argument passes through one escaper first, so it can neither close an attribute
 * nor open an element. The functions share no state.
 */
#include "telephony/twilio/twiml.h"

namespace vortell::telephony::twilio {

std::string twiml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // The cast matters for UTF-8: where char is signed, a byte such as 0xC3 is
                // negative, so it would compare as below 32 and be dropped. The break leaves only
                // the switch, so the loop goes on with the next character.
                if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\n' && c != '\r') break;
                out += c;
        }
    }
    return out;
}

std::string twiml_connect_stream(std::string_view url, const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::string out(kXmlDeclaration);
    out += "<Response><Connect><Stream url=\"";
    out += twiml_escape(url);
    out += "\">";
    for (const auto& [name, value] : parameters) {
        out += "<Parameter name=\"";
        out += twiml_escape(name);
        out += "\" value=\"";
        out += twiml_escape(value);
        out += "\"/>";
    }
    out += "</Stream></Connect><Hangup/></Response>";
    return out;
}

std::string twiml_dial(std::string_view number) {
    std::string out(kXmlDeclaration);
    out += "<Response><Dial>";
    out += twiml_escape(number);
    out += "</Dial></Response>";
    return out;
}

std::string twiml_reject() {
    std::string out(kXmlDeclaration);
    out += R"(<Response><Reject reason="busy"/></Response>)";
    return out;
}

}  // namespace vortell::telephony::twilio
