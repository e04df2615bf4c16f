#include "scripting/f_SrvGlobalWeather.hpp"

#include "storage/XmlParser.hpp"

#include <curl/curl.h>
#include <expat.h>

#include <memory>
#include <mutex>

#include "vesk/Version.hpp"

namespace vesk {
namespace {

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

std::string_view LocalName(std::string_view name) {
    auto blank = name.rfind(NsSeparator);
    return blank == std::string_view::npos ? name : name.substr(blank + 1);
}

bool IsName(std::string_view name, std::string_view ns, std::string_view local) {
    return name.size() == ns.size() + 1 + local.size() && name.starts_with(ns) &&
           name[ns.size()] == NsSeparator && name.ends_with(local);
}

std::string_view AttributeOf(const XML_Char** attrs, std::string_view wanted) {
    for (; attrs && attrs[0]; attrs += 2)
        if (wanted == attrs[0]) return attrs[1];
    return {};
}

// Parses a whole buffer with namespace processing; returns the error text, empty when well-formed.
template <class TState>
std::string ParseNs(std::string_view text, TState& state, XML_StartElementHandler start,
                    XML_EndElementHandler end, XML_CharacterDataHandler chars) {
    TExpatPtr parser(XML_ParserCreateNS(nullptr, NsSeparator));
    if (!parser) throw EWebServiceError("out of memory for the XML parser");
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), start, end);
    XML_SetCharacterDataHandler(parser.get(), chars);
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return "document too large";
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) ==
        XML_STATUS_ERROR)
        return XML_ErrorString(XML_GetErrorCode(parser.get()));
    return {};
}

// ---- HTTP ----

struct TCurlEasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TCurlMultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct TCurlListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct THttpAnswer {
    long Status = 0;
    std::string Body;
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    if (body.size() + bytes > MaxAnswerBytes) return 0;  // makes the transfer fail
    body.append(data, bytes);
    return bytes;
}

void CurlCheck(CURLcode code) {
    if (code != CURLE_OK) throw EWebServiceError(curl_easy_strerror(code));
}

// One HTTP exchange (a GET, or a POST of postBody) that ends by the deadline or when stop is
// asked for; a transport error throws, any HTTP status is returned.
THttpAnswer HttpTransfer(const std::string& url, const std::string* postBody,
                         const std::vector<std::string>& headers, Clock::time_point deadline,
                         std::stop_token stop) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw EWebServiceError("time-out");

    std::unique_ptr<CURL, TCurlEasyFree> easy(curl_easy_init());
    if (!easy) throw EWebServiceError("cannot create an HTTP transfer");
    CURL* e = easy.get();
    THttpAnswer answer;
    char errorText[CURL_ERROR_SIZE] = {};
    CurlCheck(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
    CurlCheck(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText));
    CurlCheck(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    // The address comes from a downloaded description: never let it name a file or another
    // protocol.
    CurlCheck(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    CurlCheck(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    CurlCheck(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left)));
    CurlCheck(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left)));
    CurlCheck(curl_easy_setopt(e, CURLOPT_USERAGENT, (std::string("Vesk/") + kVersion).c_str()));
    CurlCheck(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""));
    CurlCheck(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CollectBody));
    CurlCheck(curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.Body));
    std::unique_ptr<curl_slist, TCurlListFree> headerList;
    for (const auto& header : headers) {
        curl_slist* grown = curl_slist_append(headerList.get(), header.c_str());
        if (!grown) throw EWebServiceError("out of memory for HTTP headers");
        headerList.release();
        headerList.reset(grown);
    }
    if (headerList) CurlCheck(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get()));
    if (postBody) {
        CurlCheck(curl_easy_setopt(e, CURLOPT_POSTFIELDS, postBody->data()));
        CurlCheck(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(postBody->size())));
    } else {
        CurlCheck(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
        CurlCheck(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L));
    }

    std::unique_ptr<CURLM, TCurlMultiFree> multi(curl_multi_init());
    if (!multi) throw EWebServiceError("cannot create an HTTP transfer");
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, e) != CURLM_OK) throw EWebServiceError("cannot start transfer");
    struct TDetach {
        CURLM* M;
        CURL* E;
        ~TDetach() { curl_multi_remove_handle(M, E); }
    } detach{m, e};
    // Wakes the poll below at once when the thread is asked to stop.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });

    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) throw EWebServiceError("transfer failed");
        if (running == 0) break;
        if (stop.stop_requested()) throw EWebServiceError("stopped");
        if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK)
            throw EWebServiceError("transfer failed");
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    if (result != CURLE_OK)
        throw EWebServiceError(errorText[0] ? errorText : curl_easy_strerror(result));
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.Status);
    return answer;
}

}  // namespace

// ---- XML texts ----

std::string SoapRequestBody(std::string_view soapNamespace, std::string_view operation,
                            const std::vector<std::pair<std::string, std::string>>& params) {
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
    struct TState {
        std::string_view Service, Port;
        int Depth = 0, ServiceDepth = -1, PortDepth = -1;
        std::string Location;
        bool Found = false;
    } state;
    state.Service = service;
    state.Port = port;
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
            s.Found = true;
        }
    };
    auto end = [](void* user, const XML_Char*) {
        auto& s = *static_cast<TState*>(user);
        if (s.Depth == s.PortDepth) s.PortDepth = -1;
        if (s.Depth == s.ServiceDepth) s.ServiceDepth = -1;
        --s.Depth;
    };
    auto chars = [](void*, const XML_Char*, int) {};
    const std::string error = ParseNs(wsdl, state, start, end, chars);
    if (!error.empty()) throw EWebServiceError("service description: " + error);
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
    state.Response = std::string(operation) + "Response";
    state.Result = std::string(operation) + "Result";
    auto start = [](void* user, const XML_Char* name, const XML_Char**) {
        auto& s = *static_cast<TState*>(user);
        ++s.Depth;
        std::string_view n = name;
        if (s.Depth == 1) {
            s.IsEnvelope = IsName(n, EnvelopeNs, "Envelope");
        } else if (s.Depth == 2) {
            s.InBody = s.IsEnvelope && IsName(n, EnvelopeNs, "Body");
        } else if (s.Depth == 3 && s.InBody) {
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
        if (s.Depth == s.ResultDepth) s.ResultDepth = 0;
        if (s.Depth == 4) s.InFaultString = false;
        if (s.Depth == 3) s.InResponse = false;
        if (s.Depth == 2) s.InBody = false;
        --s.Depth;
    };
    auto chars = [](void* user, const XML_Char* text, int len) {
        auto& s = *static_cast<TState*>(user);
        if (s.ResultDepth > 0) s.Text.append(text, static_cast<std::size_t>(len));
        if (s.InFaultString) s.FaultText.append(text, static_cast<std::size_t>(len));
    };
    const std::string error = ParseNs(envelope, state, start, end, chars);
    if (!error.empty()) throw EWebServiceError("SOAP answer: " + error);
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
    const auto deadline = Clock::now() + Timeout;
    if (EndpointUrl.empty()) {
        THttpAnswer description = HttpTransfer(WsdlUrl, nullptr, {}, deadline, Stop);
        if (description.Status < 200 || description.Status > 299)
            throw EWebServiceError("service description: HTTP status " +
                                   std::to_string(description.Status));
        EndpointUrl = FindSoapAddress(description.Body, "GlobalWeather", "GlobalWeatherSoap");
    }
    const std::string body = SoapRequestBody(Namespace, operation, params);
    const std::vector<std::string> headers = {
        "Content-Type: text/xml; charset=utf-8",
        "SOAPAction: \"" + Namespace + "/" + operation + "\"",
        "Expect:",  // no 100-continue round trip
    };
    THttpAnswer answer = HttpTransfer(EndpointUrl, &body, headers, deadline, Stop);
    if (answer.Status < 200 || answer.Status > 299) {
        // A SOAP fault comes with status 500; its text says more than the status.
        if (answer.Status == 500) SoapResult(answer.Body, operation);
        throw EWebServiceError("SOAP call: HTTP status " + std::to_string(answer.Status));
    }
    return SoapResult(answer.Body, operation);
}

}  // namespace vesk
