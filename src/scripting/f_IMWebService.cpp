#include "scripting/f_IMWebService.hpp"

#include <expat.h>

#include <memory>
#include <vector>

#include "storage/TextCase.hpp"

namespace vesk {
namespace {

constexpr const char* ServiceList = "/Service Weather";
constexpr const char* WeatherSyntax = "Syntax : /Service Weather country city";

std::string_view TrimXmlSpace(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// State shared by the expat callbacks during one parse. Expat may hand over one run of text in
// several pieces, so Pending gathers them until the next markup, when FlushContent decides what
// becomes of them.
struct TReportScan {
    std::string Report;
    std::string Pending;  // character data since the last markup
    bool TagSeen = false;

    // Gives the gathered text to the last heading, once: if element a holds x and y follows its
    // end tag, x is kept and y is dropped, because TagSeen is false by then. White space alone
    // leaves TagSeen set, so the heading keeps waiting.
    void FlushContent() {
        const std::string_view content = TrimXmlSpace(Pending);
        if (TagSeen && !content.empty()) {
            Report += content;
            TagSeen = false;
        }
        Pending.clear();
    }
};

void ReportStart(void* user, const XML_Char* name, const XML_Char**) {
    auto& scan = *static_cast<TReportScan*>(user);
    // Text before this tag belongs to the earlier heading, so it must be flushed before a new
    // heading is added.
    scan.FlushContent();
    const std::string lower = Utf8Lower(name);
    // TagSeen stays as it was, so text directly in these two elements is kept only if an earlier
    // heading still waits for some.
    if (lower == "currentweather" || lower == "status") return;
    scan.Report += "\r<b>" + lower + ":</b> ";
    scan.TagSeen = true;
}

void ReportEnd(void* user, const XML_Char*) {
    static_cast<TReportScan*>(user)->FlushContent();
}

void ReportText(void* user, const XML_Char* text, int len) {
    static_cast<TReportScan*>(user)->Pending.append(text, static_cast<std::size_t>(len));
}

// A comment ends a run of text too: for x and y with a comment between them, only x reaches the
// heading.
void ReportComment(void* user, const XML_Char*) {
    static_cast<TReportScan*>(user)->FlushContent();
}

void ReportInstruction(void* user, const XML_Char*, const XML_Char*) {
    static_cast<TReportScan*>(user)->FlushContent();
}

}  // namespace

std::string WeatherReport(std::string_view result) {
    TReportScan scan;
    // The result is already UTF-8 text, whatever its declaration says (such services declare
    // utf-16 in a string that travelled as UTF-8).
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    // Expat takes the length as an int. A larger text, like a failed parser creation, skips the
    // scan and is returned unchanged.
    if (parser && result.size() <= static_cast<std::size_t>(INT32_MAX)) {
        XML_SetUserData(parser.get(), &scan);
        XML_SetElementHandler(parser.get(), &ReportStart, &ReportEnd);
        XML_SetCharacterDataHandler(parser.get(), &ReportText);
        XML_SetCommentHandler(parser.get(), &ReportComment);
        XML_SetProcessingInstructionHandler(parser.get(), &ReportInstruction);
        // A document broken part-way keeps the report of what came before the break; plain
        // text breaks at once and comes back whole below.
        XML_Parse(parser.get(), result.data(), static_cast<int>(result.size()), XML_TRUE);
        // Text after the last markup has no later callback to flush it.
        scan.FlushContent();
    }
    if (scan.Report.empty()) return std::string(result);
    return scan.Report;
}

TIMWebService::TIMWebService(TIMBufferPtr serviceBuffer, std::string wsdlUrl,
                             std::string soapNamespace, TLogSink& log,
                             std::chrono::milliseconds callTimeout)
    : ServiceBuffer(std::move(serviceBuffer)),
      WsdlUrl(std::move(wsdlUrl)),
      Namespace(std::move(soapNamespace)),
      Log(log),
      CallTimeout(callTimeout),
      Thread([this](std::stop_token stop) { Execute(std::move(stop)); }) {}

TIMWebService::~TIMWebService() {
    Thread.request_stop();
    if (Thread.joinable()) Thread.join();
}

void TIMWebService::Terminate() {
    Thread.request_stop();
}

void TIMWebService::Execute(std::stop_token stop) {
    std::unique_ptr<GlobalWeatherSoap> service;
    if (Configured())
        service = std::make_unique<THttpGlobalWeather>(WsdlUrl, Namespace, CallTimeout, stop);
    else
        Log.Log("Weather service is not configured (WeatherWsdlUrl, WeatherNamespace)");
    if (!ServiceBuffer) return;

    // Everything waiting is taken in one wake-up and served in queue order.
    std::vector<TIMTransmitPacketPtr> batch;
    batch.reserve(kConsumerBatch);
    while (!stop.stop_requested()) {
        batch.clear();
        if (ServiceBuffer->WaitTakeAll(stop, batch, kConsumerBatch) == 0)
            break;  // stop asked or queue closed
        for (TIMTransmitPacketPtr& packet : batch) {
            if (stop.stop_requested()) break;
            // Whatever goes wrong, the packet still goes home and the thread keeps serving.
            try {
                Serve(*packet, service.get());
            } catch (const std::exception& e) {
                Log.Log(std::string("Error in web service: ") + e.what(), TLogSeverity::Error);
            } catch (...) {
                Log.Log("Error in web service: unknown failure", TLogSeverity::Error);
            }
            if (TIMBufferPtr reply = packet->ReplyBuffer) reply->Push(std::move(packet));
        }
    }
}

void TIMWebService::Serve(TIMTransmitPacket& packet, GlobalWeatherSoap* service) {
    if (!packet.ContactInfo) return;
    TIMContactInfo& record = *packet.ContactInfo;
    // Index 0 is the command word, so fewer than two entries means no service was named. An
    // unknown service name gets no answer.
    if (record.ListParam.size() < 2)
        record.Answers.emplace_back(ServiceList);
    else if (Utf8Lower(record.ListParam[1]) == "weather")
        Weather(packet, service);
}

void TIMWebService::Weather(TIMTransmitPacket& packet, GlobalWeatherSoap* service) {
    TIMContactInfo& record = *packet.ContactInfo;
    if (record.ListParam.size() < 4) {
        record.Answers.emplace_back(WeatherSyntax);
        return;
    }
    // Null when the service is not configured; Execute logged that once at its start, so nothing
    // is logged per request.
    if (!service) return;
    // The command gives the country first, but GetWeather takes the city first. Entries after the
    // fourth are not read.
    const std::string& country = record.ListParam[2];
    const std::string& city = record.ListParam[3];
    try {
        std::string report = WeatherReport(service->GetWeather(city, country));
        if (!report.empty()) record.Answers.push_back(std::move(report));
    } catch (const std::exception& e) {
        // The user gets no answer, as if the service had not been asked; the worker's boundary
        // logs why, like any other failure.
        throw EWebServiceError("Weather service failed for " + city + ", " + country + ": " +
                               e.what());
    }
}

}  // namespace vesk
