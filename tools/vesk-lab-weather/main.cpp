// vesk-lab-weather: a lab weather SOAP service on 127.0.0.1.
//
// Serves the service description at /globalweather.asmx?WSDL (service GlobalWeather, port
// GlobalWeatherSoap, its own address) and answers GetWeather at /globalweather.asmx with a
// current-weather document for a few cities, "Data Not Found" for the others. As a lab bot
// service for the chat engine's sraix it answers GET /bot?input=TEXT&user=USER in plain text
// (after --bot-delay MS, a slow service).

#include <expat.h>

#include <algorithm>
#include <asio.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "storage/XmlParser.hpp"

using vesk::XmlEscape;

namespace {

// Serves HTTP/1.1 on loopback with one coroutine per connection: Listen accepts and spawns
// Session, which reads a request, picks a reply by path and method, and loops for the next request
// on the same connection. A description request is answered by Wsdl; a POST goes through Soap,
// where expat callbacks fill a TSoapRequest and the operation it names yields a string that is
// escaped into an envelope. main fills the options before the listener starts and nothing changes
// them later, so sessions share them by reference without locks, all on the thread inside
// io.run().
constexpr std::string_view EnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
// Bounds header block and body together. The read buffer in Session has the same limit, so a
// header block that never ends makes the read fail instead of growing without end.
constexpr std::size_t MaxRequestBytes = 1024 * 1024;

struct TOptions {
    unsigned short Port = 0;
    std::string Namespace = "http://www.webserviceX.NET";
    std::string RecordFile;             // the last SOAP request body goes here
    std::optional<std::string> Result;  // answer every GetWeather with this text
    bool Silent = false;                // read requests, never answer
    int BotDelayMs = 0;                 // the bot service waits this long before it answers
    std::string Garbage;  // "description" or "answer": that document is not XML at all
};

// What a broken service sends in place of a document.
const char* const GarbageText = "\x01<<not xml at all";

// City and Country are the lookup keys; the other texts go into the weather document as they
// stand, leading blanks included.
struct TCity {
    const char* City;
    const char* Country;
    const char* Location;
    const char* Wind;
    const char* Sky;
    const char* Temperature;
    const char* Humidity;
};

const TCity Cities[] = {
    {"Paris", "France", "Paris / Le Bourget, France (LFPB) 48-58N 002-27E 52M",
     " from the SW (220 degrees) at 9 MPH (8 KT):0", " mostly cloudy", " 44 F (7 C)", " 75%"},
    {"New York", "United States",
     "New York, Kennedy International Airport, NY, United States (KJFK) 40-38N 073-46W 7M",
     " from the NW (310 degrees) at 15 MPH (13 KT):0", " clear", " 28 F (-2 C)", " 48%"},
    {"Tehran", "Iran", "Tehran-Mehrabad, Iran (OIII) 35-41N 051-19E 1191M", " Calm:0",
     " partly cloudy", " 46 F (8 C)", " 40%"},
};

// The unsigned char parameter matters: where char is signed, UTF-8 bytes above 127 are negative,
// and passing those to tolower is undefined.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The result is a complete XML document that travels as plain text inside another one: Soap
// escapes it again, so a client first unescapes the result string and then parses it.
std::string WeatherDocument(const TCity& c) {
    // Declared utf-16 although it travels as UTF-8 text, as the real services do.
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n<CurrentWeather>\r\n";
    auto add = [&doc](const char* name, std::string_view value) {
        doc += std::string("  <") + name + ">" + XmlEscape(value) + "</" + name + ">\r\n";
    };
    add("Location", c.Location);
    add("Time", "Dec 15, 2026 - 04:00 AM EST / 2026.12.15 0900 UTC");
    add("Wind", c.Wind);
    add("Visibility", " greater than 7 mile(s):0");
    add("SkyConditions", c.Sky);
    add("Temperature", c.Temperature);
    add("RelativeHumidity", c.Humidity);
    add("Pressure", " 30.12 in. Hg (1020 hPa)");
    add("Status", "Success");
    return doc + "</CurrentWeather>";
}

// A fixed result wins without a look at the city. Otherwise both names must match in full apart
// from case: "paris" with "FRANCE" is found, "Paris" with an empty country is not. An unknown city
// is an ordinary result with status 200, not a fault.
std::string Weather(const TOptions& options, const std::string& city, const std::string& country) {
    if (options.Result) return *options.Result;
    for (const TCity& c : Cities)
        if (Lower(city) == Lower(c.City) && Lower(country) == Lower(c.Country))
            return WeatherDocument(c);
    return "Data Not Found";
}

// A country without cities gives an empty data set, not the "Data Not Found" text. Names are put
// in unescaped, which relies on the table holding no markup characters in them.
std::string CitiesOf(const std::string& country) {
    std::string doc = "<NewDataSet>\r\n";
    for (const TCity& c : Cities)
        if (Lower(country) == Lower(c.Country))
            doc += std::string("  <Table>\r\n    <Country>") + c.Country +
                   "</Country>\r\n    <City>" + c.City + "</City>\r\n  </Table>\r\n";
    return doc + "</NewDataSet>";
}

// Builds the description around the port really in use, so a client that follows the address comes
// back to this process even when the system chose the port. Each lambda writes one layer, from
// schema elements through messages and operations to bindings.
std::string Wsdl(const TOptions& o, unsigned short port) {
    const std::string ns = XmlEscape(o.Namespace);
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/globalweather.asmx";
    // Declares a request element with params as its children and a response element holding one
    // string. The names come from the operation plus "Response" and "Result"; Soap builds its
    // answers by the same rule, so both have to change together.
    auto op = [&](const char* name, const char* params) {
        return std::string("<s:element name=\"") + name + "\"><s:complexType><s:sequence>" +
               params + "</s:sequence></s:complexType></s:element><s:element name=\"" + name +
               "Response\"><s:complexType><s:sequence><s:element minOccurs=\"0\" "
               "maxOccurs=\"1\" name=\"" +
               name + "Result\" type=\"s:string\"/></s:sequence></s:complexType></s:element>";
    };
    // Finishes an attribute that the text before it leaves open: that text ends in name="CityName,
    // and this adds the closing quote, the type and the end of the element.
    const char* str = "\" type=\"s:string\"/>";
    const std::string cityParams = std::string("<s:element minOccurs=\"0\" maxOccurs=\"1\" ") +
                                   "name=\"CityName" + str + "<s:element minOccurs=\"0\" " +
                                   "maxOccurs=\"1\" name=\"CountryName" + str;
    const std::string countryParams =
        std::string("<s:element minOccurs=\"0\" maxOccurs=\"1\" name=\"CountryName") + str;
    auto messages = [](const char* name) {
        return std::string("<wsdl:message name=\"") + name + "SoapIn\"><wsdl:part name=\"" +
               "parameters\" element=\"tns:" + name + "\"/></wsdl:message>" +
               "<wsdl:message name=\"" + name + "SoapOut\"><wsdl:part name=\"parameters\" " +
               "element=\"tns:" + name + "Response\"/></wsdl:message>";
    };
    auto portOp = [](const char* name) {
        return std::string("<wsdl:operation name=\"") + name +
               "\"><wsdl:input message=\"tns:" + name +
               "SoapIn\"/><wsdl:output message=\"tns:" + name + "SoapOut\"/></wsdl:operation>";
    };
    // The action announced here is namespace, slash, operation name, the same string Soap demands
    // in the request header. The soap argument is a namespace prefix, which lets one text serve
    // both SOAP versions.
    auto bindOp = [&](const char* soap, const char* name) {
        return std::string("<wsdl:operation name=\"") + name + "\"><" + soap +
               ":operation soapAction=\"" + ns + "/" + name + "\" style=\"document\"/>" +
               "<wsdl:input><" + soap + ":body use=\"literal\"/></wsdl:input><wsdl:output><" +
               soap + ":body use=\"literal\"/></wsdl:output></wsdl:operation>";
    };
    auto binding = [&](const char* name, const char* soap) {
        return std::string("<wsdl:binding name=\"") + name + "\" type=\"tns:GlobalWeatherSoap\"><" +
               soap + ":binding transport=\"http://schemas.xmlsoap.org/soap/http\"/>" +
               bindOp(soap, "GetWeather") + bindOp(soap, "GetCitiesByCountry") + "</wsdl:binding>";
    };
    // The SOAP 1.2 port comes first and points elsewhere, so a client that takes the wrong
    // port fails visibly.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<wsdl:definitions xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
           "xmlns:soap12=\"http://schemas.xmlsoap.org/wsdl/soap12/\" "
           "xmlns:s=\"http://www.w3.org/2001/XMLSchema\" xmlns:tns=\"" +
           ns + "\" targetNamespace=\"" + ns +
           "\" xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\">"
           "<wsdl:types><s:schema elementFormDefault=\"qualified\" targetNamespace=\"" +
           ns + "\">" + op("GetWeather", cityParams.c_str()) +
           op("GetCitiesByCountry", countryParams.c_str()) + "</s:schema></wsdl:types>" +
           messages("GetWeather") + messages("GetCitiesByCountry") +
           "<wsdl:portType name=\"GlobalWeatherSoap\">" + portOp("GetWeather") +
           portOp("GetCitiesByCountry") + "</wsdl:portType>" +
           binding("GlobalWeatherSoap", "soap") + binding("GlobalWeatherSoap12", "soap12") +
           "<wsdl:service name=\"GlobalWeather\">"
           "<wsdl:port name=\"GlobalWeatherSoap12\" binding=\"tns:GlobalWeatherSoap12\">"
           "<soap12:address location=\"" +
           address +
           "12\"/></wsdl:port>"
           "<wsdl:port name=\"GlobalWeatherSoap\" binding=\"tns:GlobalWeatherSoap\">"
           "<soap:address location=\"" +
           address + "\"/></wsdl:port></wsdl:service></wsdl:definitions>";
}

// ---- SOAP request ----

struct TSoapRequest {
    std::string Operation;  // local name of the Body's first element
    std::string OperationNs;
    // Keyed by local name. Text of a repeated parameter is appended to what the earlier one left.
    std::map<std::string, std::string> Params;
    // 1 at the root element. The callbacks tell envelope (1), body (2), operation (3) and
    // parameters (4) apart by this number alone.
    int Depth = 0;
    bool IsEnvelope = false, InBody = false;
    // Empty between parameters, which is how RequestText knows that text is to be dropped.
    std::string Param;  // the parameter element being read
};

// Expat hands over namespace and local name joined by the separator chosen in ParseSoap, a blank:
// "urn:x GetWeather" gives "urn:x" and "GetWeather". A name without a namespace has no blank and
// leaves ns empty. The last blank is the right one because a local name cannot contain any.
void SplitName(std::string_view name, std::string& ns, std::string& local) {
    const auto blank = name.rfind(' ');
    ns = blank == std::string_view::npos ? "" : std::string(name.substr(0, blank));
    local = std::string(blank == std::string_view::npos ? name : name.substr(blank + 1));
}

// Counts the new element first, so the depth tests below speak of the element just opened.
// Elements that fit none of them change nothing but Depth.
void RequestStart(void* user, const XML_Char* name, const XML_Char**) {
    auto& r = *static_cast<TSoapRequest*>(user);
    ++r.Depth;
    std::string ns, local;
    SplitName(name, ns, local);
    if (r.Depth == 1) r.IsEnvelope = ns == EnvelopeNs && local == "Envelope";
    if (r.Depth == 2) r.InBody = r.IsEnvelope && ns == EnvelopeNs && local == "Body";
    // The first child of the body names the operation; the empty test keeps a later sibling from
    // replacing it.
    if (r.Depth == 3 && r.InBody && r.Operation.empty()) {
        r.Operation = local;
        r.OperationNs = ns;
    }
    // A parameter counts only in the operation's own namespace, in line with the qualified element
    // form that Wsdl declares.
    if (r.Depth == 4 && r.InBody && ns == r.OperationNs) {
        r.Param = local;
        // The lookup alone creates the entry, so an empty element, for which no text arrives, is
        // still recorded.
        r.Params[local];
    }
}

// The tests come before the decrement because an end tag belongs to the same depth as its start
// tag. Clearing Param at depth 4 keeps the white space between parameters out of their values,
// while text nested deeper inside a parameter is still collected.
void RequestEnd(void* user, const XML_Char*) {
    auto& r = *static_cast<TSoapRequest*>(user);
    if (r.Depth == 4) r.Param.clear();
    if (r.Depth == 2) r.InBody = false;
    --r.Depth;
}

// Expat may deliver one run of text in several pieces, for example around an entity, hence the
// append. The text has no terminator, so len is the only measure of it.
void RequestText(void* user, const XML_Char* text, int len) {
    auto& r = *static_cast<TSoapRequest*>(user);
    if (!r.Param.empty()) r.Params[r.Param].append(text, static_cast<std::size_t>(len));
}

// Gives no value for malformed XML, for a root that is not an envelope of the expected namespace
// and for a body without an element in it.
std::optional<TSoapRequest> ParseSoap(const std::string& body) {
    TSoapRequest request;
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreateNS(nullptr, ' '), &XML_ParserFree);
    // The callbacks write into this local object. That works because XML_Parse calls them before
    // it returns, while request is still in place.
    XML_SetUserData(parser.get(), &request);
    XML_SetElementHandler(parser.get(), &RequestStart, &RequestEnd);
    XML_SetCharacterDataHandler(parser.get(), &RequestText);
    // XML_TRUE marks this as the last piece, so a document that is cut short counts as an error
    // too. Session limits the body to 1 MB, which fits the int cast.
    if (XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE) ==
            XML_STATUS_ERROR ||
        !request.IsEnvelope || request.Operation.empty())
        return std::nullopt;
    return request;
}

// inner goes in as it is, so callers must pass well-formed XML with its values already escaped.
std::string Envelope(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
           inner + "</soap:Body></soap:Envelope>";
}

// text is escaped because it can repeat a header sent by the client; code is not, so it has to be
// a plain name. The soap prefix in front of it is the one Envelope declares.
std::string Fault(const std::string& code, const std::string& text) {
    return Envelope("<soap:Fault><faultcode>soap:" + code + "</faultcode><faultstring>" +
                    XmlEscape(text) + "</faultstring><detail/></soap:Fault>");
}

// The order of the fields matters: replies are built from brace lists of status, content type and
// body.
struct THttpReply {
    int Status = 200;
    std::string ContentType = "text/xml; charset=utf-8";
    std::string Body;
};

// Checks the request, runs its operation and wraps the resulting string. Each refusal is status
// 500 with a fault as its body, the way SOAP 1.1 reports errors over HTTP.
THttpReply Soap(const TOptions& o, const std::map<std::string, std::string>& headers,
                const std::string& body) {
    // Done before parsing, so an unreadable body is recorded as well. The stream closes at the end
    // of this block, so the file is written by the time the client gets its answer.
    if (!o.RecordFile.empty()) {
        std::ofstream record(o.RecordFile, std::ios::binary | std::ios::trunc);
        record << body;
    }
    const auto request = ParseSoap(body);
    if (!request) return {500, "text/xml; charset=utf-8", Fault("Client", "Unreadable request")};
    std::string action;
    if (auto it = headers.find("soapaction"); it != headers.end()) action = it->second;
    // The header value usually comes in quotes, and one pair is removed. The size test guards
    // against a lone quote, which is front and back at once and would make size() - 2 wrap around.
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
        action = action.substr(1, action.size() - 2);
    // Header and body have to agree: with namespace "urn:x" and a GetWeather element the action
    // must be "urn:x/GetWeather". A missing header leaves action empty and is refused here too.
    if (action != o.Namespace + "/" + request->Operation || request->OperationNs != o.Namespace)
        return {500, "text/xml; charset=utf-8",
                Fault("Client",
                      "Server did not recognize the value of HTTP Header SOAPAction: " + action)};
    // A missing parameter reads as empty, so it simply matches no city or country instead of
    // causing a fault.
    auto param = [&request](const char* name) {
        auto it = request->Params.find(name);
        return it == request->Params.end() ? std::string() : it->second;
    };
    std::string result;
    if (request->Operation == "GetWeather")
        result = Weather(o, param("CityName"), param("CountryName"));
    else if (request->Operation == "GetCitiesByCountry")
        result = CitiesOf(param("CountryName"));
    else
        return {500, "text/xml; charset=utf-8", Fault("Client", "Unknown operation")};
    // Goes into the tags unescaped, which is fine because only the two names compared above get
    // this far.
    const std::string& op = request->Operation;
    return {200, "text/xml; charset=utf-8",
            Envelope("<" + op + "Response xmlns=\"" + XmlEscape(o.Namespace) + "\"><" + op +
                     "Result>" + XmlEscape(result) + "</" + op + "Result></" + op + "Response>")};
}

// ---- HTTP ----

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Error";
    }
}

// The value of a query parameter, %XX and "+" decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view name) {
    // Each round handles one pair and moves p past its "&". For "a=1&b=2" the pairs start at 0 and
    // 4, then p becomes 8, beyond the size of 7, and the loop ends.
    for (std::size_t p = 0; p <= query.size();) {
        std::size_t end = query.find('&', p);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(p, end - p);
        p = end + 1;
        // The name must be followed directly by "=", so a search for "user" passes over
        // "username=x". The first match wins.
        if (pair.substr(0, name.size()) != name || pair.size() <= name.size() ||
            pair[name.size()] != '=')
            continue;
        std::string value;
        // In "a%20b" the two digits after "%" give 0x20, a blank, and i skips them. A "%" with
        // fewer than two characters behind it is kept as it stands.
        for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
            if (pair[i] == '+') {
                value += ' ';
            } else if (pair[i] == '%' && i + 2 < pair.size()) {
                // stoi throws when it finds no hex digit, as in "%zz"; the handler in Session then
                // drops the connection without a reply.
                value +=
                    static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                value += pair[i];
            }
        }
        return value;
    }
    return {};
}

// The lab bot service: GET /bot?input=TEXT&user=USER[&botid=ID] answers, as plain text,
// "Lab bot heard TEXT from USER" (and " as ID"); an input holding "fail" gets status 500.
THttpReply BotReply(std::string_view query) {
    // The test for "fail" runs on the decoded text and minds case: "f%61il" triggers the error,
    // "FAIL" does not.
    const std::string input = QueryValue(query, "input");
    if (input.find("fail") != std::string::npos)
        return {500, "text/plain; charset=utf-8", "Internal Server Error"};
    std::string text = "Lab bot heard " + input + " from " + QueryValue(query, "user");
    if (const std::string bot = QueryValue(query, "botid"); !bot.empty()) text += " as " + bot;
    return {200, "text/plain; charset=utf-8", text};
}

asio::awaitable<void> Session(asio::ip::tcp::socket socket, const TOptions& o,
                              unsigned short port) {
    try {
        std::string buffer;
        for (;;) {
            const std::size_t headEnd = co_await asio::async_read_until(
                socket, asio::dynamic_buffer(buffer, MaxRequestBytes), "\r\n\r\n",
                asio::use_awaitable);
            std::string_view head(buffer.data(), headEnd);
            const auto lineEnd = head.find("\r\n");
            std::string method, target;
            {
                std::string_view line = head.substr(0, lineEnd);
                const auto a = line.find(' ');
                const auto b = line.find(' ', a == std::string_view::npos ? a : a + 1);
                if (a != std::string_view::npos && b != std::string_view::npos) {
                    method = line.substr(0, a);
                    target = line.substr(a + 1, b - a - 1);
                }
            }
            std::map<std::string, std::string> headers;
            for (std::size_t p = lineEnd + 2; p < headEnd;) {
                const auto e = head.find("\r\n", p);
                std::string_view line = head.substr(p, e - p);
                p = e + 2;
                const auto colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                headers[Lower(line.substr(0, colon))] = std::string(value);
            }
            std::size_t length = 0;
            if (auto it = headers.find("content-length"); it != headers.end())
                length = std::stoul(it->second);
            if (headEnd + length > MaxRequestBytes) co_return;
            if (buffer.size() < headEnd + length)
                co_await asio::async_read(socket, asio::dynamic_buffer(buffer, MaxRequestBytes),
                                          asio::transfer_exactly(headEnd + length - buffer.size()),
                                          asio::use_awaitable);
            const std::string body = buffer.substr(headEnd, length);
            buffer.erase(0, headEnd + length);

            if (o.Silent) {
                // Keep the connection open and never answer, until the client gives up.
                char sink[256];
                for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
            }

            const auto question = target.find('?');
            const std::string path = target.substr(0, question);
            const std::string rawQuery =
                question == std::string::npos ? "" : target.substr(question + 1);
            const std::string query = Lower(rawQuery);
            THttpReply reply{404, "text/plain; charset=utf-8", "Not Found"};
            if (path == "/globalweather.asmx" && method == "GET" && query == "wsdl")
                reply = {200, "text/xml; charset=utf-8", Wsdl(o, port)};
            else if (path == "/globalweather.asmx" && method == "POST")
                reply = Soap(o, headers, body);
            else if (path == "/bot" && method == "GET")
                reply = BotReply(rawQuery);
            if (path == "/bot" && o.BotDelayMs > 0) {  // a slow bot service
                asio::steady_timer wait(socket.get_executor(),
                                        std::chrono::milliseconds(o.BotDelayMs));
                co_await wait.async_wait(asio::use_awaitable);
            }
            if (reply.Status == 200 && path != "/bot" &&
                o.Garbage == (method == "GET" ? "description" : "answer"))
                reply.Body = GarbageText;

            const bool close = Lower(headers["connection"]) == "close";
            std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " " +
                              Reason(reply.Status) + "\r\nContent-Type: " + reply.ContentType +
                              "\r\nContent-Length: " + std::to_string(reply.Body.size()) +
                              (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + reply.Body;
            co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
            if (close) co_return;
        }
    } catch (const std::exception&) {
        // The client went away or sent something unreadable: drop the connection.
    }
}

// Asks the acceptor for the port because the option may be 0. Sessions run on the same executor
// and take turns with this loop at each co_await; acceptor and options belong to main and have to
// outlive them.
asio::awaitable<void> Listen(asio::ip::tcp::acceptor& acceptor, const TOptions& o) {
    const unsigned short port = acceptor.local_endpoint().port();
    for (;;) {
        asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), Session(std::move(socket), o, port),
                       asio::detached);
    }
}

int Usage(const char* why) {
    if (why) std::cerr << "vesk-lab-weather: " << why << "\n";
    std::cerr
        << "usage: vesk-lab-weather [--port N] [--namespace URI] [--record FILE]\n"
           "                        [--result TEXT] [--silent] [--garbage WHAT]\n"
           "                        [--bot-delay MS]\n"
           "  --port N         listen on 127.0.0.1:N (0 = any; prints \"listening on PORT\")\n"
           "  --namespace URI  the service namespace (default http://www.webserviceX.NET)\n"
           "  --record FILE    write the body of the last SOAP request to FILE\n"
           "  --result TEXT    answer every GetWeather with TEXT\n"
           "  --silent         read requests but never answer\n"
           "  --bot-delay MS   the bot service (/bot) answers each question after MS ms\n"
           "  --garbage WHAT   send bytes that are not XML in place of the \"description\"\n"
           "                   (WSDL) or of every SOAP \"answer\"\n";
    return why ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") return Usage(nullptr);
        if (arg == "--silent") {
            o.Silent = true;
        } else if (arg == "--port" || arg == "--namespace" || arg == "--record" ||
                   arg == "--result" || arg == "--garbage" || arg == "--bot-delay") {
            const char* v = value();
            if (!v) return Usage(("missing value after " + arg).c_str());
            if (arg == "--port") {
                char* end = nullptr;
                const unsigned long port = std::strtoul(v, &end, 10);
                if (*v == '\0' || *end != '\0' || port > 65535) return Usage("bad port");
                o.Port = static_cast<unsigned short>(port);
            } else if (arg == "--bot-delay") {
                char* end = nullptr;
                const long ms = std::strtol(v, &end, 10);
                if (*v == '\0' || *end != '\0' || ms < 0 || ms > 600000)
                    return Usage("bad --bot-delay");
                o.BotDelayMs = static_cast<int>(ms);
            } else if (arg == "--namespace") {
                o.Namespace = v;
            } else if (arg == "--record") {
                o.RecordFile = v;
            } else if (arg == "--garbage") {
                o.Garbage = v;
                if (o.Garbage != "description" && o.Garbage != "answer")
                    return Usage("--garbage takes description or answer");
            } else {
                o.Result = v;
            }
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    try {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(
            io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), o.Port));
        std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&io](const std::error_code&, int) { io.stop(); });
        asio::co_spawn(io, Listen(acceptor, o), asio::detached);
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "vesk-lab-weather: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
