/*
 * Calls a weather service with SOAP over HTTP. Call reads the service description on first use,
 * keeps the endpoint that FindSoapAddress finds in it, posts the envelope made by SoapRequestBody
 * and lets SoapResult take the text out of the answer. Both readers run expat through ParseNs with
 * small state machines that know an element by its depth and its namespace. HTTP and XML failures
 * leave as EWebServiceError, and one deadline covers all the transfers of a call.
 */
#include "scripting/f_SrvGlobalWeather.hpp"

#include "storage/HttpClient.hpp"
#include "storage/XmlParser.hpp"

#include <expat.h>

#include <memory>

namespace vesk {
namespace {

// Elements are matched by these URIs through IsName, so the prefixes a document chooses do not
// matter.
constexpr std::string_view WsdlNs = "http://schemas.xmlsoap.org/wsdl/";
constexpr std::string_view WsdlSoapNs = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr std::string_view EnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
// Expanded names read "namespace-URI<blank>local-name"; a blank never occurs in a URI.
constexpr char NsSeparator = ' ';
// An answer larger than this is no weather report; refuse it instead of filling memory.
constexpr std::size_t MaxAnswerBytes = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

struct TExpatFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using TExpatPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, TExpatFree>;

// "urn:a GetWeatherResult" gives "GetWeatherResult"; a name without a namespace has no blank and
// comes back whole. The view points into the argument.
std::string_view LocalName(std::string_view name) {
    auto blank = name.rfind(NsSeparator);
    return blank == std::string_view::npos ? name : name.substr(blank + 1);
}

// The length test comes first: it keeps the index of the separator inside the name and stops ns
// and local from overlapping in a shorter one.
bool IsName(std::string_view name, std::string_view ns, std::string_view local) {
    return name.size() == ns.size() + 1 + local.size() && name.starts_with(ns) &&
           name[ns.size()] == NsSeparator && name.ends_with(local);
}

// Expat passes attributes as name, value, name, value and a closing null, hence the step of two.
// The view points into expat's memory, so a callback must copy it to keep it. A missing attribute
// and an empty one both give an empty view.
std::string_view AttributeOf(const XML_Char** attrs, std::string_view wanted) {
    for (; attrs && attrs[0]; attrs += 2)
        if (wanted == attrs[0]) return attrs[1];
    return {};
}

// Parses a whole buffer with namespace processing; returns the error text, empty when well-formed.
template <class TState>
std::string ParseNs(std::string_view text, TState& state, XML_StartElementHandler start,
                    XML_EndElementHandler end, XML_CharacterDataHandler chars) {
    // The null encoding leaves the choice to the document's own declaration or byte order mark.
    TExpatPtr parser(XML_ParserCreateNS(nullptr, NsSeparator));
    if (!parser) throw EWebServiceError("out of memory for the XML parser");
    // The handlers get the state as a void pointer, so they must cast it back to this same TState.
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), start, end);
    XML_SetCharacterDataHandler(parser.get(), chars);
    // Expat takes the length as an int. The error is returned, not thrown, so that each caller can
    // say which document was bad.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return "document too large";
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) ==
        XML_STATUS_ERROR)
        return XML_ErrorString(XML_GetErrorCode(parser.get()));
    return {};
}

// ---- HTTP ----

// The shared HTTP exchange, its failures told as the weather's.
THttpAnswer WeatherTransfer(const std::string& url, const std::string* postBody,
                            const std::vector<std::string>& headers, Clock::time_point deadline,
                            std::stop_token stop) {
    // A null postBody is how Call fetches the description, which needs no request body. The
    // caller's deadline goes through unchanged, so it limits the sum of the transfers and not each
    // one.
    try {
        return HttpTransfer(url, postBody, headers, deadline, std::move(stop), MaxAnswerBytes);
    } catch (const EHttpError& e) {
        throw EWebServiceError(e.what());
    }
}

}  // namespace

// ---- XML texts ----

std::string SoapRequestBody(std::string_view soapNamespace, std::string_view operation,
                            const std::vector<std::pair<std::string, std::string>>& params) {
    // The namespace and the values are escaped, but operation and the parameter names are inserted
    // as they are and must be valid XML names. The xmlns on the operation element also applies to
    // the parameter elements inside it, which carry no prefix.
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
        "<soap:Body>\r\n<";
    body.append(operation).append(" xmlns=\"").append(XmlEscape(soapNamespace)).append("\">\r\n");
    for (const auto& [name, value] : params)
        body.append("<" + name + ">").append(XmlEscape(value)).append("</" + name + ">\r\n");
    body.append("</").append(operation).append(">\r\n</soap:Body>\r\n</soap:Envelope>\r\n");
    return body;
}

std::string FindSoapAddress(std::string_view wsdl, std::string_view service,
                            std::string_view port) {
    // Depth counts the open elements; ServiceDepth and PortDepth hold the depth of the matching
    // element while it is open and -1 otherwise. The two views point to the arguments, which
    // outlive the parse.
    struct TState {
        std::string_view Service, Port;
        int Depth = 0, ServiceDepth = -1, PortDepth = -1;
        std::string Location;
        bool Found = false;
    } state;
    state.Service = service;
    state.Port = port;
    // With the root at depth 1, a matching service is at 2, its port at 3 and the address at 4.
    // Each stage is tried only inside the one before it, and port and address must be direct
    // children, so a port of the same name in another service is passed over.
    auto start = [](void* user, const XML_Char* name, const XML_Char** attrs) {
        auto& s = *static_cast<TState*>(user);
        ++s.Depth;
        if (s.ServiceDepth < 0) {
            if (IsName(name, WsdlNs, "service") && AttributeOf(attrs, "name") == s.Service)
                s.ServiceDepth = s.Depth;
        } else if (s.PortDepth < 0) {
            if (s.Depth == s.ServiceDepth + 1 && IsName(name, WsdlNs, "port") &&
                AttributeOf(attrs, "name") == s.Port)
                s.PortDepth = s.Depth;
        } else if (!s.Found && s.Depth == s.PortDepth + 1 && IsName(name, WsdlSoapNs, "address")) {
            s.Location = std::string(AttributeOf(attrs, "location"));
            // The first address decides, even when it has no location; the empty Location then
            // becomes the error below.
            s.Found = true;
        }
    };
    auto end = [](void* user, const XML_Char*) {
        auto& s = *static_cast<TState*>(user);
        // Depth still counts the closing element here, so the comparisons must come before the
        // decrement.
        if (s.Depth == s.PortDepth) s.PortDepth = -1;
        if (s.Depth == s.ServiceDepth) s.ServiceDepth = -1;
        --s.Depth;
    };
    auto chars = [](void*, const XML_Char*, int) {};
    const std::string error = ParseNs(wsdl, state, start, end, chars);
    if (!error.empty()) throw EWebServiceError("service description: " + error);
    // A missing service, a missing port and an empty location all end here.
    if (state.Location.empty())
        throw EWebServiceError("service description names no SOAP address for the port");
    return state.Location;
}

std::string SoapResult(std::string_view envelope, std::string_view operation) {
    struct TState {
        std::string Response, Result;
        int Depth = 0;
        bool IsEnvelope = false, InBody = false, Fault = false, InFaultString = false;
        bool ResponseFound = false, InResponse = false;
        int ResultDepth = 0;
        std::string Text, FaultText;
    } state;
    // For "GetWeather" these are "GetWeatherResponse" and "GetWeatherResult".
    state.Response = std::string(operation) + "Response";
    state.Result = std::string(operation) + "Result";
    auto start = [](void* user, const XML_Char* name, const XML_Char**) {
        auto& s = *static_cast<TState*>(user);
        ++s.Depth;
        std::string_view n = name;
        // The expected layout is Envelope at depth 1, Body at 2, the response or a Fault at 3, and
        // the result or the faultstring at 4. A name at any other depth is ignored.
        if (s.Depth == 1) {
            s.IsEnvelope = IsName(n, EnvelopeNs, "Envelope");
        } else if (s.Depth == 2) {
            s.InBody = s.IsEnvelope && IsName(n, EnvelopeNs, "Body");
        } else if (s.Depth == 3 && s.InBody) {
            // Fault must be in the envelope namespace, while the response is matched by local name
            // alone, so the service's namespace is not checked. Only the first response counts.
            if (IsName(n, EnvelopeNs, "Fault")) {
                s.Fault = true;
            } else if (LocalName(n) == s.Response && !s.ResponseFound) {
                s.ResponseFound = s.InResponse = true;
            }
        } else if (s.Depth == 4 && s.Fault && LocalName(n) == "faultstring") {
            s.InFaultString = true;
        } else if (s.Depth == 4 && s.InResponse && LocalName(n) == s.Result) {
            s.ResultDepth = s.Depth;
        }
    };
    auto end = [](void* user, const XML_Char*) {
        auto& s = *static_cast<TState*>(user);
        // ResultDepth goes back to 0, which means outside the result, as depths start at 1.
        if (s.Depth == s.ResultDepth) s.ResultDepth = 0;
        if (s.Depth == 4) s.InFaultString = false;
        if (s.Depth == 3) s.InResponse = false;
        if (s.Depth == 2) s.InBody = false;
        --s.Depth;
    };
    auto chars = [](void* user, const XML_Char* text, int len) {
        auto& s = *static_cast<TState*>(user);
        // Expat has already resolved character references and CDATA, so an XML document sent as
        // escaped text arrives here as plain markup. Text may come in pieces, hence the append;
        // text of elements nested in the result is included.
        if (s.ResultDepth > 0) s.Text.append(text, static_cast<std::size_t>(len));
        if (s.InFaultString) s.FaultText.append(text, static_cast<std::size_t>(len));
    };
    const std::string error = ParseNs(envelope, state, start, end, chars);
    if (!error.empty()) throw EWebServiceError("SOAP answer: " + error);
    // A fault is tested before the response, since a fault answer has no response element and
    // would otherwise be reported as one that lacks it.
    if (!state.IsEnvelope) throw EWebServiceError("SOAP answer: not a SOAP envelope");
    if (state.Fault) throw EWebServiceError("SOAP fault: " + state.FaultText);
    if (!state.ResponseFound) throw EWebServiceError("SOAP answer: no " + state.Response);
    return state.Text;
}

// ---- the port over HTTP ----

THttpGlobalWeather::THttpGlobalWeather(std::string wsdlUrl, std::string soapNamespace,
                                       std::chrono::milliseconds timeout, std::stop_token stop)
    : WsdlUrl(std::move(wsdlUrl)),
      Namespace(std::move(soapNamespace)),
      Timeout(timeout),
      Stop(std::move(stop)) {}

std::string THttpGlobalWeather::GetWeather(const std::string& CityName,
                                           const std::string& CountryName) {
    return Call("GetWeather", {{"CityName", CityName}, {"CountryName", CountryName}});
}

std::string THttpGlobalWeather::GetCitiesByCountry(const std::string& CountryName) {
    return Call("GetCitiesByCountry", {{"CountryName", CountryName}});
}

std::string THttpGlobalWeather::Call(const std::string& operation, const TSoapParams& params) {
    // Taken once for both transfers: with 15 seconds, a description that takes 4 leaves 11 for the
    // request.
    const auto deadline = Clock::now() + Timeout;
    if (EndpointUrl.empty()) {
        THttpAnswer description = WeatherTransfer(WsdlUrl, nullptr, {}, deadline, Stop);
        if (description.Status < 200 || description.Status > 299)
            throw EWebServiceError("service description: HTTP status " +
                                   std::to_string(description.Status));
        // Assigned only when the address was found, so a failure leaves EndpointUrl empty and the
        // next call reads the description again.
        EndpointUrl = FindSoapAddress(description.Body, "GlobalWeather", "GlobalWeatherSoap");
    }
    const std::string body = SoapRequestBody(Namespace, operation, params);
    const std::vector<std::string> headers = {
        "Content-Type: text/xml; charset=utf-8",
        "SOAPAction: \"" + Namespace + "/" + operation + "\"",
        "Expect:",  // no 100-continue round trip
    };
    THttpAnswer answer = WeatherTransfer(EndpointUrl, &body, headers, deadline, Stop);
    if (answer.Status < 200 || answer.Status > 299) {
        // A SOAP fault comes with status 500; its text says more than the status.
        if (answer.Status == 500) SoapResult(answer.Body, operation);
        throw EWebServiceError("SOAP call: HTTP status " + std::to_string(answer.Status));
    }
    return SoapResult(answer.Body, operation);
}

}  // namespace vesk
