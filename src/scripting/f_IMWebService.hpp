#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "core/f_IMBuffer.hpp"
#include "scripting/f_SrvGlobalWeather.hpp"
#include "storage/Logger.hpp"

namespace vesk {

// The "/service" thread: takes every packet waiting on its queue at each wake-up, answers the
// weather service and hands every packet back to its ReplyBuffer, answered or not.
class TIMWebService {
  public:
    // Starts the thread. Empty wsdlUrl or soapNamespace leaves the weather service unconfigured:
    // one log line at start, and weather requests get no answer. callTimeout bounds each call.
    // Failed calls are told to log.
    TIMWebService(TIMBufferPtr serviceBuffer, std::string wsdlUrl, std::string soapNamespace,
                  TLogSink& log, std::chrono::milliseconds callTimeout = WeatherCallTimeout);
    // Asks the thread to stop (a call in progress is cut short) and waits for it.
    ~TIMWebService();
    TIMWebService(const TIMWebService&) = delete;
    TIMWebService& operator=(const TIMWebService&) = delete;

    // Asks the thread to stop without waiting; packets it has not served yet are not answered.
    void Terminate();
    bool Configured() const { return !WsdlUrl.empty() && !Namespace.empty(); }

  private:
    void Execute(std::stop_token stop);
    void Serve(TIMTransmitPacket& packet, GlobalWeatherSoap* service);
    void Weather(TIMTransmitPacket& packet, GlobalWeatherSoap* service);

    TIMBufferPtr ServiceBuffer;
    std::string WsdlUrl;
    std::string Namespace;
    TLogSink& Log;
    std::chrono::milliseconds CallTimeout;
    std::jthread Thread;  // last: starts once everything above is set
};

// The report of a weather document: each start or empty-element tag other than currentweather
// and status becomes CR "<b>" name ":</b> " (name in lower case) followed by the next text
// content (trimmed; white space alone is no content). A text with no such tag comes back whole.
std::string WeatherReport(std::string_view result);

}  // namespace vesk
