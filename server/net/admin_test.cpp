// The admin listener's pure parts: the response's framing, the status page.
#include <gtest/gtest.h>

#include "server/core/status_page.h"
#include "server/net/admin_http.h"

namespace mivora {
namespace {

TEST(FormatResponse, SaysLengthAndCloses) {
    HttpResponse response;
    response.status = 405;
    response.body = "only GET\n";
    const std::string text = FormatResponse(response);
    EXPECT_EQ(text.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nContent-Length: 9\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nAllow: GET\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 13), "\r\n\r\nonly GET\n");
}

TEST(StatusPage, EscapesTextAndDrawsTheChart) {
    EXPECT_EQ(EscapeHtml("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");

    StatusPageInput input;
    input.now = 19000 * 86400 + 3600;
    input.releases[16].upgradeVersion = 5;
    input.releases[16].rolloutPercent = 20;
    input.releases[16].testers = {1, 2, 3};
    input.recording = true;
    input.figuresRead = false;
    input.figuresError = "database <locked> & \"busy\"";
    const std::string unread = RenderStatusPage(input);
    EXPECT_NE(unread.find("database &lt;locked&gt; &amp; &quot;busy&quot;"), std::string::npos);
    EXPECT_EQ(unread.find("<locked>"), std::string::npos);

    input.figuresRead = true;
    input.figures.total = {4, 9, 12};
    input.figures.byOs = {{16, {4, 9, 12}}};
    input.figures.days = {{18999, 16, 4, 6}, {18999, 16, 5, 2}, {19000, 16, 5, 7}, {18990, 17, 1, 3}};
    const std::string page = RenderStatusPage(input);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http://") != std::string::npos ? page.find("http://") : 0,
              page.find("http://www.w3.org/2000/svg"))
        << "only the SVG namespace names a URL";
    EXPECT_NE(page.find("<td class=\"n\">20 %</td><td class=\"n\">3</td>"), std::string::npos);
    EXPECT_NE(page.find("Windows 10 or later"), std::string::npos);
    EXPECT_NE(page.find("<h3>Product 16</h3>"), std::string::npos);
    EXPECT_NE(page.find("<h3>Product 17</h3>"), std::string::npos);

    const std::string chart = RenderAdoptionChart(input.figures.days, 16, 19000);
    // Three bars (two stacked on 01-07, one on 01-08), a legend entry per version, day labels.
    std::size_t bars = 0;
    for (std::size_t at = chart.find("<rect x="); at != std::string::npos; at = chart.find("<rect x=", at + 1)) ++bars;
    EXPECT_EQ(bars, 3u + 2u) << chart;  // and two legend swatches
    EXPECT_NE(chart.find(">upgrade 5</text>"), std::string::npos);
    EXPECT_NE(chart.find(">upgrade 4</text>"), std::string::npos);
    EXPECT_NE(chart.find("<title>2022-01-08: 7</title>"), std::string::npos);
    EXPECT_NE(chart.find(">01-08</text>"), std::string::npos);
    // The y axis in steps of 2 up to the highest day's 8 installations.
    EXPECT_NE(chart.find(">2</text>"), std::string::npos) << chart;
    EXPECT_NE(chart.find(">8</text>"), std::string::npos) << chart;
    EXPECT_EQ(chart.find(">10</text>"), std::string::npos) << chart;
    EXPECT_NE(RenderAdoptionChart({}, 16, 19000).find("no installations heard from yet"), std::string::npos);
}

}  // namespace
}  // namespace mivora
