#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// A weather call that failed: network, HTTP status, SOAP fault, unreadable answer, time-out or
// stop request.
class EWebServiceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The weather service's port type (document/literal, UTF-8).
class GlobalWeatherSoap {
  public:
    virtual ~GlobalWeatherSoap() = default;
    // The current weather of a city as the text of an XML document (or the service's plain-text
    // answer, such as "Data Not Found").
    virtual std::string GetWeather(const std::string& CityName, const std::string& CountryName) = 0;
    virtual std::string GetCitiesByCountry(const std::string& CountryName) = 0;
};

// How long one call (description and request together) may take before it fails.
inline constexpr std::chrono::milliseconds WeatherCallTimeout{15000};

// The port reached over HTTP with libcurl. The endpoint comes from the service description at
// wsdlUrl (service "GlobalWeather", port "GlobalWeatherSoap") and is kept once it has been read;
// a failed read is tried again on the next call. Every call throws EWebServiceError on failure.
// Not for use by two threads at once.
class THttpGlobalWeather : public GlobalWeatherSoap {
  public:
    // stop cuts a call short (it then fails) so that its thread can end at once.
    THttpGlobalWeather(std::string wsdlUrl, std::string soapNamespace,
                       std::chrono::milliseconds timeout = WeatherCallTimeout,
                       std::stop_token stop = {});

    std::string GetWeather(const std::string& CityName, const std::string& CountryName) override;
    std::string GetCitiesByCountry(const std::string& CountryName) override;

    // The SOAP address read from the description; empty until it has been read.
    const std::string& Endpoint() const { return EndpointUrl; }

  private:
    using TSoapParams = std::vector<std::pair<std::string, std::string>>;
    std::string Call(const std::string& operation, const TSoapParams& params);

    std::string WsdlUrl;
    std::string Namespace;
    std::chrono::milliseconds Timeout;
    std::stop_token Stop;
    std::string EndpointUrl;
};

// The SOAP 1.1 document/literal envelope of one operation of the service namespace.
std::string SoapRequestBody(std::string_view soapNamespace, std::string_view operation,
                            const std::vector<std::pair<std::string, std::string>>& params);

// The SOAP 1.1 address of a port of a service in a WSDL 1.1 description; throws EWebServiceError
// when the description is unreadable or has no such address.
std::string FindSoapAddress(std::string_view wsdl, std::string_view service, std::string_view port);

// The text of the <operation>Result element of a SOAP 1.1 response (empty when the element is
// absent or empty); throws EWebServiceError for a fault or an unreadable envelope.
std::string SoapResult(std::string_view envelope, std::string_view operation);

}  // namespace vesk
