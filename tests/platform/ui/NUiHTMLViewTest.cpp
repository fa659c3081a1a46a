#include "platform/ui/NUiHTMLView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "platform/ui/NUiApplication.h"
#include "tests/platform/ui/NUiTestSupport.h"

using uitest::str;

namespace {

TEST(NUiHTMLView, RendersTextAndLinks)
{
    struct Case {
        const char* html;
        const char* text;
        std::vector<std::string> links;
    };
    const Case cases[] = {
        { "<p>One</p><p>Two</p>", "One\nTwo", {} },
        { "<h2>Fixes</h2>\n<ul>\n <li>Faster</li>\n <li>Safer</li></ul>", "Fixes\nFaster\nSafer", {} },
        { "A &amp; B &lt;c&gt; &#x41;&#66; &unknown; &#0; &#xD800;", "A & B <c> AB &unknown; \xEF\xBF\xBD \xEF\xBF\xBD", {} },
        { "<script>alert('x')</script><style>p{}</style>kept", "kept", {} },
        { "<SCRIPT type=x>a<b</SCRIPT>after", "after", {} },
        { "x<!-- hidden <b> -->y", "xy", {} },
        { "<a href=\"https://zu.invalid/?a=1&amp;b=2\">notes</a> <a HREF='mailto:x@zu.invalid'>mail</a>",
            "notes mail", { "https://zu.invalid/?a=1&b=2", "mailto:x@zu.invalid" } },
        { "<a href=file:///etc/passwd>f</a><a>none</a>", "fnone", { "file:///etc/passwd" } },
        { "text <b unfinished", "text", {} },
        { "  many   spaces\tand\ttabs  ", "many spaces and tabs", {} },
        { "line<br>break<br/><br>again", "line\nbreak\n\nagain", {} },
        { "", "", {} },
        { "&amp &verylongentityname; &#12345678;", "&amp &verylongentityname; &#12345678;", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        std::string text;
        std::vector<std::string> links;
        NUiHTMLView::render(c.html, text, links);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(links, c.links);
    }
}

TEST(NUiHTMLView, LongRunsOfMarkupStayLinear)
{
    // Half a megabyte each of "&" without ";", of "<" and of "<a " costs
    // milliseconds, not the hours a quadratic scan would.
    for (const char* unit : { "&", "<", "<a ", "&#" }) {
        SCOPED_TRACE(unit);
        std::string html;
        while (html.size() < 512 * 1024)
            html += unit;
        std::string text;
        std::vector<std::string> links;
        NUiHTMLView::render(html, text, links);
        EXPECT_LE(links.size(), 1u);
    }
}

TEST(NUiHTMLView, FollowsOnlyWebAndMailLinks)
{
    NUiApplication* application = NUiApplication::shared();
    application->resetForTesting();
    NSmartPtr<NUiHTMLView> view;
    NUiHTMLView::create(str("m_webView"), view);
    view->setHTML(str("<a href='https://zu.invalid/notes'>a</a><a href='file:///etc/passwd'>b</a>"
                      "<a href='javascript:x()'>c</a>"));
    ASSERT_EQ(view->linkCount(), 3u);
    EXPECT_TRUE(view->followLink(0));
    EXPECT_FALSE(view->followLink(1));
    EXPECT_FALSE(view->followLink(2));
    EXPECT_FALSE(view->followLink(3));
    view->setEnabled(false);
    EXPECT_FALSE(view->followLink(0));
    NSmartPtr<NMutableArray> opened;
    application->openedItems(opened);
    ASSERT_EQ(opened->count(), 1u);
    EXPECT_EQ(uitest::text(NCast<NString>(opened->objectAtIndexNoRetain(0))), "https://zu.invalid/notes");
    application->resetForTesting();
}

} // namespace
