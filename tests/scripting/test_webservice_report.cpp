// The pure parts of the weather call: report scan, request body, description and answer reading.

#include <gtest/gtest.h>

#include <string>

#include "scripting/f_IMWebService.hpp"
#include "scripting/f_SrvGlobalWeather.hpp"

namespace vesk {
namespace {

// Name describes the rule being checked and is printed when the case fails; Result is the raw
// service text and Report the expected output.
struct TReportCase {
    const char* Name;
    std::string Result;
    std::string Report;
};

TEST(WeatherReport, ScansTagsAndTheirText) {
    // In the first case the blank before "from the SW:0" is trimmed and the declared utf-16 is
    // disregarded, as the bytes are UTF-8. In the second, W and Gust are each followed by another
    // tag before any text, so they appear with an empty value. In the broken case the wrong
    // closing tag ends the scan, but A and B were already collected. Lower-casing also covers
    // letters outside ASCII, as É becomes é.
    const TReportCase cases[] = {
        {"utf-16 declaration over UTF-8 text, lower-cased names, trimmed values",
         "<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n<CurrentWeather>\r\n"
         "  <Location>Paris</Location>\r\n  <Wind> from the SW:0</Wind>\r\n"
         "  <Status>Success</Status>\r\n</CurrentWeather>",
         "\r<b>location:</b> Paris\r<b>wind:</b> from the SW:0"},
        {"empty element gets the next text; comment and instruction skipped",
         "<W><Gust/><!-- c --><?pi x?><Rain>none</Rain></W>",
         "\r<b>w:</b> \r<b>gust:</b> \r<b>rain:</b> none"},
        {"text split by entities is one part",
         "<CurrentWeather><Sky>rain &amp; snow</Sky></CurrentWeather>",
         "\r<b>sky:</b> rain & snow"},
        {"text not after a counted tag is skipped",
         "<CurrentWeather><A>1</A>loose<STATUS>ok</STATUS></CurrentWeather>", "\r<b>a:</b> 1"},
        {"only currentweather and status, any case: whole text",
         "<CURRENTWEATHER><status>Success</status></CURRENTWEATHER>",
         "<CURRENTWEATHER><status>Success</status></CURRENTWEATHER>"},
        {"plain text", "Data Not Found", "Data Not Found"},
        {"empty", "", ""},
        {"broken part-way keeps what came before", "<CurrentWeather><A>1</A><B>2</C>",
         "\r<b>a:</b> 1\r<b>b:</b> 2"},
        {"non-ASCII name and value", "<CurrentWeather><Été>chaud</Été></CurrentWeather>",
         "\r<b>été:</b> chaud"},
    };
    for (const auto& c : cases) EXPECT_EQ(WeatherReport(c.Result), c.Report) << c.Name;
}

TEST(SoapRequest, EscapesValuesAndCarriesTheOperation) {
    // The value mixes the markup characters with two control characters. The carriage return must
    // go out as &#13;, because an XML parser turns a literal one into a newline. Character 1 can't
    // occur in XML 1.0, so it is dropped.
    const std::string body =
        SoapRequestBody("urn:w", "GetWeather", {{"CityName", "A<b>&\"c'\r\x01"}, {"X", ""}});
    EXPECT_NE(body.find("<GetWeather xmlns=\"urn:w\">"), std::string::npos);
    EXPECT_NE(body.find("<CityName>A&lt;b&gt;&amp;&quot;c&apos;&#13;</CityName>"),
              std::string::npos);
    // An empty value still yields its element, so the parameter is sent as empty rather than left
    // out.
    EXPECT_NE(body.find("<X></X>"), std::string::npos);
    EXPECT_NE(body.find("encoding=\"utf-8\""), std::string::npos);
}

TEST(SoapAnswer, ResultFaultAndUnreadableAnswers) {
    // The result is XML escaped as text inside the envelope. Reading it removes exactly one level
    // of escaping, so &lt;a&gt; becomes <a> and is returned as a string, not parsed further.
    const std::string ok =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<GetWeatherResponse xmlns=\"urn:w\"><GetWeatherResult>&lt;a&gt;x&lt;/a&gt;"
        "</GetWeatherResult></GetWeatherResponse></s:Body></s:Envelope>";
    EXPECT_EQ(SoapResult(ok, "GetWeather"), "<a>x</a>");
    // A response element without a result inside is a valid answer with empty text, not an error.
    const std::string nil =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<GetWeatherResponse xmlns=\"urn:w\"/></s:Body></s:Envelope>";
    EXPECT_EQ(SoapResult(nil, "GetWeather"), "");

    // In order: a SOAP fault, a response to another operation, an envelope outside the SOAP
    // namespace, text that is not XML, and an empty body. The third has the right element names,
    // so it shows that names alone are not enough.
    const std::string bad[] = {
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>no</faultstring></s:Fault></s:Body>"
        "</s:Envelope>",
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<OtherResponse/></s:Body></s:Envelope>",
        "<Envelope><Body><GetWeatherResponse><GetWeatherResult>x</GetWeatherResult>"
        "</GetWeatherResponse></Body></Envelope>",
        "Service Unavailable",
        "",
    };
    for (const auto& text : bad)
        EXPECT_THROW(SoapResult(text, "GetWeather"), EWebServiceError) << text;
}

TEST(ServiceDescription, FindsTheSoapAddressOfTheNamedPort) {
    const std::string wsdl =
        "<w:definitions xmlns:w=\"http://schemas.xmlsoap.org/wsdl/\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
        "xmlns:soap12=\"http://schemas.xmlsoap.org/wsdl/soap12/\">"
        "<w:service name=\"Other\"><w:port name=\"GlobalWeatherSoap\">"
        "<soap:address location=\"http://other/\"/></w:port></w:service>"
        "<w:service name=\"GlobalWeather\">"
        "<w:port name=\"GlobalWeatherSoap12\"><soap12:address location=\"http://soap12/\"/>"
        "</w:port><w:port name=\"GlobalWeatherSoap\"><soap:address location=\"http://soap11/\"/>"
        "</w:port></w:service></w:definitions>";
    EXPECT_EQ(FindSoapAddress(wsdl, "GlobalWeather", "GlobalWeatherSoap"), "http://soap11/");
    // An unknown port is an error; the search does not fall back to another port of the same
    // service.
    EXPECT_THROW(FindSoapAddress(wsdl, "GlobalWeather", "Missing"), EWebServiceError);
    EXPECT_THROW(FindSoapAddress("<html>not found", "GlobalWeather", "GlobalWeatherSoap"),
                 EWebServiceError);
}

}  // namespace
}  // namespace vesk
