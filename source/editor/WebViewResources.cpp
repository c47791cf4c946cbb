/*
 * Answers the web view's requests by turning a path into bytes and a MIME type. The shorter
 * serve() tries the test page first and otherwise passes the embedded archive to the longer one,
 * which computes the level route or unpacks a file. An empty byte vector is the sign of failure on
 * the archive path, and serve() turns it into no resource. The test page is the one value here
 * that can change between calls.
 */
#include "editor/WebViewResources.h"
#include "AsciiText.h"

#include <WebviewFiles.h>

#include <map>

namespace Quillotron
{

juce::String WebViewResources::nameForPath (const juce::String& path)
{
    if (path == "/")
        return "index.html";

    return path.fromFirstOccurrenceOf ("/", false, false);
}

std::vector<std::byte> WebViewResources::getWebViewFileAsBytes (const juce::String& name)
{
    return getWebViewFileAsBytes (name, webview_files::webview_files_zip,
                                  (size_t) webview_files::webview_files_zipSize);
}

std::vector<std::byte> WebViewResources::getWebViewFileAsBytes (const juce::String& name, const void* zipData, size_t zipSize)
{
    if (zipData == nullptr || zipSize == 0)
        return {};

    // The false means no copy is made: the stream reads zipData in place, so that block must stay
    // valid until this method returns.
    juce::MemoryInputStream archiveStream (zipData, zipSize, false);
    juce::ZipFile archive (archiveStream);

    const auto index = archive.getIndexOfFileName (archiveFolder + name, false);
    // A name that is not found gives index -1, for which getEntry() returns null, so the test
    // below covers it.
    const auto* entry = archive.getEntry (index);

    if (entry == nullptr || entry->uncompressedSize <= 0)
        return {};

    std::unique_ptr<juce::InputStream> stream (archive.createStreamForEntry (index));

    if (stream == nullptr)
        return {};

    std::vector<std::byte> bytes ((size_t) entry->uncompressedSize);
    const auto read = stream->read (bytes.data(), (int) bytes.size());
    // read() may deliver fewer bytes than the entry declares, or a negative count on an error. The
    // vector shrinks to what arrived, so -1 becomes an empty result.
    bytes.resize ((size_t) juce::jmax (0, read));
    return bytes;
}

juce::String WebViewResources::getMimeForExtension (const juce::String& extension)
{
    static const std::map<juce::String, juce::String> mimeMap {
        { "htm", "text/html" },
        { "html", "text/html" },
        { "txt", "text/plain" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "svg", "image/svg+xml" },
        { "ico", "image/vnd.microsoft.icon" },
        { "json", "application/json" },
        { "png", "image/png" },
        { "css", "text/css" },
        { "map", "application/json" },
        { "js", "text/javascript" },
        { "woff2", "font/woff2" },
    };

    if (const auto it = mimeMap.find (extension); it != mimeMap.end())
        return it->second;

    return {};
}

namespace
{
std::pair<juce::String, juce::String>& testPage()
{
    static std::pair<juce::String, juce::String> page; // message thread
    return page;
}
} // namespace

void WebViewResources::setTestPage (const juce::String& name, const juce::String& html) { testPage() = { name, html }; }

std::optional<WebViewResources::Resource> WebViewResources::serve (const juce::String& path, const LevelsReader& readOutputLevels)
{
    // Checked before all else, so a test page hides an archive file or the level route of the same
    // name.
    if (const auto& [name, html] = testPage(); name.isNotEmpty() && nameForPath (path) == name)
    {
        Resource resource;
        const auto* begin = reinterpret_cast<const std::byte*> (html.toRawUTF8());
        resource.data.assign (begin, begin + html.getNumBytesAsUTF8());
        resource.mimeType = "text/html";
        return resource;
    }
    return serve (path, readOutputLevels, webview_files::webview_files_zip,
                  (size_t) webview_files::webview_files_zipSize);
}

std::optional<WebViewResources::Resource> WebViewResources::serve (const juce::String& path, const LevelsReader& readOutputLevels,
                                                                   const void* zipData, size_t zipSize)
{
    const auto name = nameForPath (path);

    if (name == outputLevelRoute)
    {
        // Without a reader both levels are reported as 0.0.
        const auto levels = readOutputLevels != nullptr ? readOutputLevels() : OutputLevelsDb {};
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("left", (double) levels.left);
        object->setProperty ("right", (double) levels.right);
        // The var takes over the released object by reference count and frees it.
        const auto text = juce::JSON::toString (juce::var (object.release()), true);

        Resource resource;
        const auto* utf8 = text.toRawUTF8();
        const auto* begin = reinterpret_cast<const std::byte*> (utf8);
        resource.data.assign (begin, begin + text.getNumBytesAsUTF8());
        resource.mimeType = "application/json";
        return resource;
    }

    auto bytes = getWebViewFileAsBytes (name, zipData, zipSize);

    if (bytes.empty())
        return std::nullopt;

    // For "app.min.JS" this gives "JS", lowered below to "js" and found as "text/javascript". With
    // an extension the table lacks, the bytes are still served, with an empty MIME type.
    const auto extension = name.containsChar ('.') ? name.fromLastOccurrenceOf (".", false, false) : name;

    Resource resource;
    resource.data = std::move (bytes);
    resource.mimeType = getMimeForExtension (ascii::toLower (extension));
    return resource;
}

} // namespace Quillotron
