// The "/service" thread against the lab weather service started on 127.0.0.1.

#include <expat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CaptureLog.hpp"
#include "LabWeatherProcess.hpp"
#include "core/f_IMBuffer.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "scripting/f_IMWebService.hpp"
#include "scripting/f_SrvGlobalWeather.hpp"
#include "storage/Logger.hpp"

extern char** environ;

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Start passes this by default. Tests that pass another namespace do so to make the lab service
// answer with a SOAP fault.
const std::string LabNamespace = "http://www.webserviceX.NET";

// The report is compared whole, so every field's leading CR and its spacing count. The CR is the
// separator here; there is no line feed anywhere in the text.
const std::string ParisReport =
    "\r<b>location:</b> Paris / Le Bourget, France (LFPB) 48-58N 002-27E 52M"
    "\r<b>time:</b> Dec 15, 2026 - 04:00 AM EST / 2026.12.15 0900 UTC"
    "\r<b>wind:</b> from the SW (220 degrees) at 9 MPH (8 KT):0"
    "\r<b>visibility:</b> greater than 7 mile(s):0"
    "\r<b>skyconditions:</b> mostly cloudy"
    "\r<b>temperature:</b> 44 F (7 C)"
    "\r<b>relativehumidity:</b> 75%"
    "\r<b>pressure:</b> 30.12 in. Hg (1020 hPa)";

// Binary mode keeps CR and LF as they were written. A file that cannot be opened gives an empty
// string, which RecordedCity then reports as "<unreadable>", because an empty document is not
// well-formed XML.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of the CityName element of a recorded request; "<unreadable>" when it is not XML.
std::string RecordedCity(const std::string& body) {
    // The handlers reach this through a raw pointer, so it is declared before the parser and
    // outlives it.
    struct TState {
        bool In = false;
        std::string City;
    } state;
    // The owning pointer frees the parser on both ways out, the parse error included.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate(nullptr), &XML_ParserFree);
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(
        parser.get(),
        [](void* u, const XML_Char* n, const XML_Char**) {
            // The parser is created without namespace handling, so the name is compared exactly as
            // written: CityName matches, a prefixed x:CityName would not. The flag falls again at
            // the next tag of any kind, so only text directly inside the element is collected.
            static_cast<TState*>(u)->In = std::string(n) == "CityName";
        },
        [](void* u, const XML_Char*) { static_cast<TState*>(u)->In = false; });
    // Expat may hand over one run of text in several calls, typically splitting it around entities
    // such as &lt; and &amp;. The pieces must therefore be appended; assigning them would keep
    // only the last one.
    XML_SetCharacterDataHandler(parser.get(), [](void* u, const XML_Char* s, int len) {
        auto& st = *static_cast<TState*>(u);
        if (st.In) st.City.append(s, static_cast<std::size_t>(len));
    });
    // XML_TRUE marks this as the last piece of the document, so a truncated request counts as an
    // error instead of as input still to be continued.
    if (XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE) ==
        XML_STATUS_ERROR)
        return "<unreadable>";
    return state.City;
}

class WebService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The lab service is on loopback: keep any proxy of the environment out of the way.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }

    // The new service is built before the assignment destroys the old one. A test that starts
    // twice therefore resets Service first, or two services would hold the same Queue for a
    // moment.
    void Start(const std::string& wsdlUrl, const std::string& ns = LabNamespace,
               std::chrono::milliseconds timeout = 10s) {
        Service = std::make_unique<TIMWebService>(Queue, wsdlUrl, ns, Log, timeout);
    }

    // The packet carries Reply with it, which is how the answer finds its way to Next. Sending
    // does not wait, so a test can queue several requests before reading the first answer.
    void Send(const std::string& text) {
        auto record = std::make_unique<TIMContactInfo>();
        record->Kind = mkMessage;
        record->ListParam = SplitParams(text);
        Queue->Push(NewTransmitPacket(Reply, std::move(record)));
    }

    // The next packet handed back, or null after a generous wait.
    TIMTransmitPacketPtr Next() {
        // The steady clock keeps a change of the system time from shortening or stretching the
        // wait. 60 s is well above the 10 s default timeout of Start, so a call that times out
        // still shows up as a returned packet and not as null.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto packet = Reply->Pop()) return packet;
            std::this_thread::sleep_for(2ms);
        }
        return nullptr;
    }

    // Sends one request and waits for its packet, so requests made this way never overlap. An
    // empty list is also the expected result of a failed call, hence the explicit failure when no
    // packet arrives: without it, a lost packet would pass as an unanswered one.
    TStringList Ask(const std::string& text) {
        Send(text);
        auto packet = Next();
        if (!packet) {
            ADD_FAILURE() << "no packet came back for " << text;
            return {};
        }
        return packet->ContactInfo->Answers;
    }

    void TearDown() override {
        // The service goes first, so that it no longer works on the queues when they are closed.
        Service.reset();
        // Packets left in a queue name the reply queue: closing both breaks that cycle.
        Queue->Close();
        Reply->Close();
    }

    // Members are destroyed in reverse order. Service is declared last, so the log and both queues
    // it was given outlive it even without TearDown.
    test::TCaptureLog Log;
    TIMBufferPtr Queue = NewBuffer();
    TIMBufferPtr Reply = NewBuffer();
    std::unique_ptr<TIMWebService> Service;
};

TEST_F(WebService, CommandsAndTheirAnswers) {
    TLabWeather lab;
    Start(lab.WsdlUrl());
    struct TCase {
        const char* Message;
        TStringList Answers;
    };
    // The cases fix that command words match in any case, that too few words bring the syntax
    // line, that an unknown service name gets no answer, and that words after the city are
    // ignored. "Data Not Found" comes back as an ordinary answer, unlike a failed call, which
    // leaves the list empty.
    const TCase cases[] = {
        {"/service", {"/Service Weather"}},
        {"/SERVICE", {"/Service Weather"}},
        {"/service weather", {"Syntax : /Service Weather country city"}},
        {"/service weather France", {"Syntax : /Service Weather country city"}},
        {"/service news France Paris", {}},
        {"/service weather France Paris", {ParisReport}},
        {"/SERVICE WEATHER France Paris", {ParisReport}},
        {"/Service Weather france paris and more words", {ParisReport}},
        {"/service weather France Atlantis", {"Data Not Found"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Ask(c.Message), c.Answers) << c.Message;
}

TEST_F(WebService, QuotedTwoWordNamesReachTheServiceWhole) {
    TLabWeather lab;
    Start(lab.WsdlUrl());
    const TStringList answers = Ask("/service weather \"United States\" \"New York\"");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("\r<b>location:</b> New York, Kennedy International"))
        << answers[0];
}

TEST_F(WebService, AnswersWithoutReportTagsComeBackVerbatim) {
    // The first text has CR LF pairs and its own XML declaration, the second a bare ampersand.
    // Both change if the answer is unescaped too often or its line ends are normalised on the way.
    const std::string results[] = {
        "<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n<CURRENTWEATHER>\r\n"
        "  <Status>Success</Status>\r\n</CURRENTWEATHER>",
        "Sunny & 20 C, light wind",
    };
    for (const auto& result : results) {
        TLabWeather lab({"--result", result});
        Start(lab.WsdlUrl());
        // The answer travelled escaped inside the SOAP envelope, CR included.
        EXPECT_EQ(Ask("/service weather France Paris"), TStringList{result}) << result;
        // The lab process belongs to this pass of the loop, so the service using it is stopped
        // before it goes away.
        Service.reset();
    }
}

TEST_F(WebService, MarkupInNamesArrivesIntact) {
    // The process id keeps test runs going on at the same time from sharing one record file.
    const fs::path record =
        fs::temp_directory_path() / ("vesk-weather-record-" + std::to_string(getpid()) + ".xml");
    TLabWeather lab({"--record", record.string()});
    Start(lab.WsdlUrl());
    // The name contains the end tag of the very element that carries it. Sent unescaped, "&Co<"
    // would make the request malformed and RecordedCity would return "<unreadable>".
    const std::string city = "Saint-<Denis>&Co</CityName>";
    // The service read a well-formed request and looked the city up.
    EXPECT_EQ(Ask("/service weather France " + city), TStringList{"Data Not Found"});
    EXPECT_EQ(RecordedCity(ReadFile(record)), city);
    fs::remove(record);
}

TEST_F(WebService, UnreachableServiceAnswersNothingAndTheNextRequestIsServed) {
    // The same port serves both halves of the test: first with no lab process on it, then with
    // one. Service is not restarted in between, so a failed first call must not be remembered.
    const unsigned short port = FreePort();
    Start(TLabWeather::WsdlUrlAt(port));
    Send("/service weather France Paris");
    auto packet = Next();
    ASSERT_NE(packet, nullptr);
    EXPECT_TRUE(packet->ContactInfo->Answers.empty());

    // The description is read again once the service is up.
    TLabWeather lab({"--port", std::to_string(port)});
    EXPECT_EQ(Ask("/service weather France Paris"), TStringList{ParisReport});
}

TEST_F(WebService, SilentServiceTimesOutAndDoesNotHoldLaterRequests) {
    TLabWeather lab({"--silent"});
    // All three requests are queued at once and must come back in the order sent. The first two
    // use up about 300 ms each; the last needs no call and is answered although the lab stays
    // silent.
    Start(lab.WsdlUrl(), LabNamespace, 300ms);
    Send("/service weather France Paris");
    Send("/service weather France Tehran");
    Send("/service");
    for (const TStringList& expected :
         {TStringList{}, TStringList{}, TStringList{"/Service Weather"}}) {
        auto packet = Next();
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->ContactInfo->Answers, expected);
    }
}

TEST_F(WebService, StoppingCutsAHangingCallShort) {
    TLabWeather lab({"--silent"});
    // A call that would hang for an hour: the destructor must not wait for it.
    Start(lab.WsdlUrl(), LabNamespace, std::chrono::hours(1));
    // Waiting for the queue to run empty makes sure the worker has taken the packet before the
    // service is destroyed.
    Send("/service weather France Paris");
    while (Queue->Count() != 0) std::this_thread::sleep_for(2ms);
    Service.reset();
    SUCCEED();
}

TEST_F(WebService, SoapFaultAnswersNothing) {
    TLabWeather lab;
    Start(lab.WsdlUrl(), "urn:not-the-service");
    EXPECT_EQ(Ask("/service weather France Paris"), TStringList{});
    EXPECT_EQ(Ask("/service"), TStringList{"/Service Weather"});
}

TEST_F(WebService, NotConfiguredLogsOnceAndReturnsPacketsUnanswered) {
    // One missing value is enough to count as not configured: both empty, no address, or no
    // namespace. The syntax line is still given, since it needs no call.
    for (const auto& [url, ns] : {std::pair<std::string, std::string>{"", ""},
                                  {"", LabNamespace},
                                  {"http://127.0.0.1:1/globalweather.asmx?WSDL", ""}}) {
        Start(url, ns);
        EXPECT_FALSE(Service->Configured());
        EXPECT_EQ(Ask("/service weather France Paris"), TStringList{});
        EXPECT_EQ(Ask("/service weather France Tehran"), TStringList{});
        EXPECT_EQ(Ask("/service weather"), TStringList{"Syntax : /Service Weather country city"});
        Service.reset();
    }
    // Three starts with two complete weather requests each would give 6 lines if every request
    // logged.
    EXPECT_EQ(Log.Count("not configured"), 3) << Log.Text();  // once per start, not per request
}

TEST_F(WebService, FailedCallsAreLoggedWithTheirReason) {
    Start(TLabWeather::WsdlUrlAt(FreePort()));  // nobody listens
    EXPECT_EQ(Ask("/service weather France Paris"), TStringList{});
    Service.reset();
    TLabWeather lab;
    Start(lab.WsdlUrl(), "urn:not-the-service");
    // The message names the country first, while the log line looked for below puts the city
    // first: "Iran Tehran" becomes "Tehran, Iran".
    EXPECT_EQ(Ask("/service weather Iran Tehran"), TStringList{});
    Service.reset();
    const std::string log = Log.Text();
    EXPECT_NE(log.find("Weather service failed for Paris, France: "), std::string::npos) << log;
    EXPECT_NE(log.find("Weather service failed for Tehran, Iran: SOAP fault"), std::string::npos)
        << log;
}

// Whatever breaks a request, the worker writes one line with the reason, hands the packet back
// unanswered and serves the next request.
TEST_F(WebService, EveryFailureIsLoggedByTheWorkerWhichKeepsServing) {
    struct Case {
        std::vector<std::string> LabArgs;  // empty: no service at all
        std::string City;                  // one per case, to find its line
        std::string Reason;
    };
    const Case cases[] = {
        {{"--garbage", "description"}, "Lyon", "service description: "},
        {{"--garbage", "answer"}, "Nice", "SOAP answer: "},
        {{"--namespace", "urn:other"}, "Brest", "SOAP fault: "},
        {{}, "Metz", "connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.City);
        std::unique_ptr<TLabWeather> lab;
        if (!c.LabArgs.empty()) lab = std::make_unique<TLabWeather>(c.LabArgs);
        Start(lab ? lab->WsdlUrl() : TLabWeather::WsdlUrlAt(FreePort()));
        EXPECT_EQ(Ask("/service weather France " + c.City), TStringList{});
        // A second answer from the same Service shows that the worker outlived the failure.
        EXPECT_EQ(Ask("/service"), TStringList{"/Service Weather"});
        Service.reset();
        const std::string log = Log.Text();
        // The log grows over all the cases, so the reason is searched only in the line of this
        // case's city. If that line has no line end, substr simply stops at the end of the text.
        const auto line =
            log.find("Error in web service: Weather service failed for " + c.City + ", France: ");
        ASSERT_NE(line, std::string::npos) << log;
        EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(c.Reason), std::string::npos)
            << log;
    }
}

TEST_F(WebService, EndpointComesFromTheSoapPortAndIsKept) {
    TLabWeather lab;
    // Called directly, without worker or queues. The endpoint stays empty until the first call has
    // read the description, and GetWeather takes the city before the country.
    THttpGlobalWeather weather(lab.WsdlUrl(), LabNamespace, 10s);
    EXPECT_EQ(weather.Endpoint(), "");
    EXPECT_NE(weather.GetWeather("Paris", "France").find("<Location>Paris"), std::string::npos);
    EXPECT_EQ(weather.Endpoint(),
              "http://127.0.0.1:" + std::to_string(lab.Port) + "/globalweather.asmx");
    EXPECT_NE(weather.GetCitiesByCountry("Iran").find("<City>Tehran</City>"), std::string::npos);
}

}  // namespace
}  // namespace vesk
