// The resource provider: names, MIME types and the archive, through the real embedded archive
// and through small archives made here.
#include "editor/WebViewResources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using Quillotron::WebViewResources;

namespace
{
std::string text (const WebViewResources::Resource& r)
{
    // Built from pointer and length, so binary content with zero bytes in it is copied whole.
    return { reinterpret_cast<const char*> (r.data.data()), r.data.size() };
}

WebViewResources::OutputLevelsDb silent() { return { -60.0f, -60.0f }; }

// Asks the embedded archive; the overload that also takes a data pointer and size serves an
// archive made by a test.
std::optional<WebViewResources::Resource> serve (const juce::String& path)
{
    return WebViewResources::serve (path, silent);
}

// The first entry of the embedded archive whose name ends with suffix, as a request path.
juce::String pathEndingWith (const juce::String& suffix)
{
    // Bundled file names may change with each build, so they are looked up instead of written
    // down: scripts and style sheets in the page, other types such as fonts in the style sheet.
    const auto index = serve ("/");
    const auto html = index ? juce::String (text (*index)) : juce::String();
    if (suffix == ".js" || suffix == ".css")
    {
        const auto marker = suffix == ".js" ? juce::String ("src=\"") : juce::String ("href=\"");
        for (auto rest = html; rest.contains (marker);)
        {
            // Each pass continues behind the marker it found, so rest keeps getting shorter and
            // the loop ends.
            rest = rest.fromFirstOccurrenceOf (marker, false, false);
            const auto address = rest.upToFirstOccurrenceOf ("\"", false, false);
            // Addresses outside /assets/ are passed over, so another script or style sheet that
            // the page names cannot be picked by mistake.
            if (address.startsWith ("/assets/") && address.endsWith (suffix))
                return address;
        }
        return {};
    }
    // Recurses one level only, because ".css" is handled by the branch above. If no sheet is
    // found, the empty path is served nothing and the result is empty.
    const auto sheet = serve (pathEndingWith (".css"));
    const auto css = sheet ? juce::String (text (*sheet)) : juce::String();
    for (auto rest = css; rest.contains ("url(");)
    {
        rest = rest.fromFirstOccurrenceOf ("url(", false, false);
        // Style sheets may write the address with or without quotes, and both forms give the same
        // path.
        const auto address = rest.upToFirstOccurrenceOf (")", false, false).unquoted();
        if (address.endsWith (suffix))
            return address;
    }
    return {};
}

// A small archive: entries given as name -> (content, compression level; 0 stores).
juce::MemoryBlock makeZip (std::initializer_list<std::tuple<const char*, std::string, int>> entries)
{
    juce::ZipFile::Builder builder;
    // The builder takes ownership of each stream and deletes it. The true argument makes the
    // stream keep its own copy of the content.
    for (const auto& [name, content, level] : entries)
        builder.addEntry (new juce::MemoryInputStream (content.data(), content.size(), true), level, name,
                          juce::Time::getCurrentTime());
    juce::MemoryOutputStream out;
    builder.writeToStream (out, nullptr);
    return out.getMemoryBlock();
}
} // namespace

TEST (WebViewResources, NameForPath)
{
    // Exactly one leading slash is removed, so "//index.html" keeps its second one. A path without
    // a slash gives an empty name, which no entry matches, and "/" alone means the index page.
    const std::pair<const char*, const char*> cases[] = {
        { "/", "index.html" },
        { "/assets/index-Cgor0QEB.js", "assets/index-Cgor0QEB.js" },
        { "/public/index.html", "public/index.html" },
        { "//index.html", "/index.html" },
        { "index.html", "" },
        { "", "" },
        { "/outputLevel.json", "outputLevel.json" },
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ (WebViewResources::nameForPath (path), juce::String (name)) << path;
}

TEST (WebViewResources, MimeTable)
{
    // The lookup is exact and case-sensitive: "JS" gives the same empty type as an unknown
    // extension.
    const std::pair<const char*, const char*> cases[] = {
        { "htm", "text/html" }, { "html", "text/html" }, { "txt", "text/plain" },
        { "jpg", "image/jpeg" }, { "jpeg", "image/jpeg" }, { "svg", "image/svg+xml" },
        { "ico", "image/vnd.microsoft.icon" }, { "json", "application/json" }, { "png", "image/png" },
        { "css", "text/css" }, { "map", "application/json" }, { "js", "text/javascript" },
        { "woff2", "font/woff2" },
        { "woff", "" }, { "JS", "" }, { "", "" }, { "mjs", "" }, { "gif", "" },
    };
    for (const auto& [extension, mime] : cases)
        EXPECT_EQ (WebViewResources::getMimeForExtension (extension), juce::String (mime)) << extension;
}

TEST (WebViewResources, ServesTheEmbeddedPage)
{
    const auto bundle = pathEndingWith (".js");
    const auto sheet = pathEndingWith (".css");
    const auto woff2 = pathEndingWith (".woff2");
    const auto woff = pathEndingWith (".woff");
    // An empty path would mean that the page or its style sheet no longer has the expected links.
    // Stopping here names that cause instead of a failed request later.
    ASSERT_TRUE (bundle.isNotEmpty() && sheet.isNotEmpty() && woff2.isNotEmpty() && woff.isNotEmpty());

    const std::pair<juce::String, const char*> found[] = {
        { "/", "text/html" },
        { "/index.html", "text/html" },
        { bundle, "text/javascript" },
        { sheet, "text/css" },
        { woff2, "font/woff2" },
        { woff, "" }, // served, with no type
        { "/favicon.ico", "image/vnd.microsoft.icon" },
        { "/js/juce/package.json", "application/json" },
        { "/test.html", "text/html" },
    };
    for (const auto& [path, mime] : found)
    {
        const auto r = serve (path);
        // Fatal, because the lines after it dereference the result.
        ASSERT_TRUE (r.has_value()) << path;
        EXPECT_FALSE (r->data.empty()) << path;
        EXPECT_EQ (r->mimeType, juce::String (mime)) << path;
    }

    EXPECT_NE (text (*serve ("/")).find ("<div id=\"splash\" aria-hidden=\"true\"></div>"), std::string::npos);
    EXPECT_EQ (text (*serve ("/")), text (*serve ("/index.html")));

    const juce::String missing[] = {
        bundle.replace ("/assets/", "/ASSETS/"), // names are case-sensitive
        "/favicon.ICO",                           // looked up as written, although the type test ignores case
        "/public/index.html",                     // becomes public/public/index.html
        "/assets/",                               // a folder entry
        "/assets",
        "/no-such-file.js",
        "index.html",                             // no "/": empty name
        "",
        "/../public/index.html",
    };
    for (const auto& path : missing)
        EXPECT_FALSE (serve (path).has_value()) << path;
}

TEST (WebViewResources, OutputLevelRoute)
{
    // Counts how often the levels are asked for, so the test can show that this happens only for
    // the route that needs them.
    int reads = 0;
    const auto r = WebViewResources::serve ("/outputLevel.json", [&reads]
    {
        ++reads;
        // Both values are exact in binary, so they survive the way through float, JSON text and
        // double and can be compared without a tolerance.
        return WebViewResources::OutputLevelsDb { -12.5f, -60.0f };
    });
    ASSERT_TRUE (r.has_value());
    EXPECT_EQ (reads, 1);
    EXPECT_EQ (r->mimeType, "application/json");

    const auto json = juce::JSON::parse (juce::String (text (*r)));
    auto* object = json.getDynamicObject();
    ASSERT_NE (object, nullptr);
    // Two properties and no more, with left before right; the order is checked by index below.
    ASSERT_EQ (object->getProperties().size(), 2);
    EXPECT_EQ (object->getProperties().getName (0).toString(), "left");
    EXPECT_EQ (object->getProperties().getName (1).toString(), "right");
    EXPECT_DOUBLE_EQ ((double) json["left"], -12.5);
    EXPECT_DOUBLE_EQ ((double) json["right"], -60.0);

    // Only that exact name is the route; the levels are not read for files.
    EXPECT_FALSE (WebViewResources::serve ("/OutputLevel.json", [&reads] { ++reads; return silent(); }).has_value());
    EXPECT_TRUE (WebViewResources::serve ("/", [&reads] { ++reads; return silent(); }).has_value());
    // Still one: neither the wrongly spelled route nor the page request called its callback.
    EXPECT_EQ (reads, 1);
}

TEST (WebViewResources, ReadsStoredAndDeflatedEntriesOfOtherArchives)
{
    // So uniform that it compresses to a small fraction of its size, so the reader has to deliver
    // the full 100000 bytes and not the stored length.
    const std::string big (100000, 'x');
    // Covers both ways of storing an entry, an entry without bytes, and one outside public/.
    const auto zip = makeZip ({
        { "public/stored.txt", "stored bytes", 0 },
        { "public/deflated.js", big, 9 },
        { "public/empty.css", "", 9 },
        { "outside.html", "<p>not under public/</p>", 9 },
    });
    const auto get = [&zip] (const char* path) { return WebViewResources::serve (path, silent, zip.getData(), zip.getSize()); };

    ASSERT_TRUE (get ("/stored.txt").has_value());
    EXPECT_EQ (text (*get ("/stored.txt")), "stored bytes");
    EXPECT_EQ (get ("/stored.txt")->mimeType, "text/plain");
    ASSERT_TRUE (get ("/deflated.js").has_value());
    EXPECT_EQ (text (*get ("/deflated.js")), big);
    // An entry with no content is answered like a missing one.
    EXPECT_FALSE (get ("/empty.css").has_value());
    EXPECT_FALSE (get ("/outside.html").has_value());
    // The name is matched as text, "public/../outside.html". The ".." is not resolved, so it does
    // not lead out of public/.
    EXPECT_FALSE (get ("/../outside.html").has_value());

    // An archive that cannot be read has no entries.
    const std::string junk (4096, '\x5a');
    EXPECT_FALSE (WebViewResources::serve ("/", silent, junk.data(), junk.size()).has_value());
    // No data at all is treated like an unreadable archive and gives no result.
    EXPECT_FALSE (WebViewResources::serve ("/", silent, nullptr, 0).has_value());
}

namespace
{
// Gives the provider what it needs from an editor: a component whose lifetime can end, a closing
// flag and two levels.
struct FakeEditor : juce::Component
{
    std::atomic<bool> shuttingDown { false };
    // The two values differ, so a mix-up of the channels would be noticed.
    float left = -3.0f, right = -4.0f;
};

// The callbacks receive the editor as an argument and capture nothing, so the provider alone
// decides whether the editor may still be used.
juce::WebBrowserComponent::ResourceProvider providerFor (FakeEditor& editor)
{
    return Quillotron::makeResourceProvider (
        editor,
        [] (FakeEditor& e) { return e.shuttingDown.load(); },
        [] (FakeEditor& e) { return WebViewResources::OutputLevelsDb { e.left, e.right }; });
}
} // namespace

TEST (WebViewResources, ProviderServesNothingOnceTheEditorClosesOrIsGone)
{
    auto editor = std::make_unique<FakeEditor>();
    const auto provider = providerFor (*editor);

    ASSERT_TRUE (provider ("/").has_value());
    const auto levels = provider ("/outputLevel.json");
    ASSERT_TRUE (levels.has_value());
    EXPECT_DOUBLE_EQ ((double) juce::JSON::parse (juce::String (text (*levels)))["right"], -4.0);

    // The editor still exists here, so this isolates the flag: both the files and the level route
    // must stop.
    editor->shuttingDown = true;
    EXPECT_FALSE (provider ("/").has_value());
    EXPECT_FALSE (provider ("/outputLevel.json").has_value());

    // Serving works again once the flag is cleared, so the refusals after the reset below can only
    // come from the editor being gone.
    editor->shuttingDown = false;
    ASSERT_TRUE (provider ("/").has_value());
    // The provider outlives the editor. From here on it must answer without running its callbacks,
    // which would read a destroyed object.
    editor.reset();
    EXPECT_FALSE (provider ("/").has_value());
    EXPECT_FALSE (provider ("/outputLevel.json").has_value());
}
