#pragma once

#include <webview/WebBrowserComponent.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace Quillotron
{

// Serves the page's files from the embedded archive (table `webview_files`) and the computed
// route "outputLevel.json" to the editor's web view. Stateless: the archive is opened anew for
// every request and only the entry asked for is inflated.
class WebViewResources
{
public:
    using Resource = juce::WebBrowserComponent::Resource;

    struct OutputLevelsDb
    {
        float left = 0.0f;
        float right = 0.0f;
    };

    using LevelsReader = std::function<OutputLevelsDb()>;

    // One request: the name for the path, then the route or the archive's file with its MIME
    // type; nothing for a name the archive lacks or whose entry holds no bytes.
    static std::optional<Resource> serve (const juce::String& path, const LevelsReader& readOutputLevels);

    // Tests: one page of their own, served under the resource root beside the archive's files
    // (the page's origin is the only one the bridge answers). An empty name removes it.
    static void setTestPage (const juce::String& name, const juce::String& html);

    // As serve, from another archive (for tests).
    static std::optional<Resource> serve (const juce::String& path, const LevelsReader& readOutputLevels,
                                          const void* zipData, size_t zipSize);

    // "/" gives "index.html"; otherwise the text after the path's first "/" (empty without one).
    static juce::String nameForPath (const juce::String& path);

    // The inflated entry "public/" + name, matched byte for byte; empty when there is none.
    // The first form reads the embedded archive; serve() calls the second, so the first is public API only.
    static std::vector<std::byte> getWebViewFileAsBytes (const juce::String& name);
    static std::vector<std::byte> getWebViewFileAsBytes (const juce::String& name, const void* zipData, size_t zipSize);

    // MIME type for a lower-case extension; empty for one the table lacks.
    static juce::String getMimeForExtension (const juce::String& extension);

    static constexpr const char* outputLevelRoute = "outputLevel.json";
    static constexpr const char* archiveFolder = "public/";
};

// The resource provider of an editor's web view. It holds only a safe pointer to the editor and
// serves nothing once the editor is deleted or isClosing(editor) says it started to close.
// isClosing and readLevels are stateless callables that read the editor they are given.
template <typename Editor, typename IsClosing, typename ReadLevels>
juce::WebBrowserComponent::ResourceProvider makeResourceProvider (Editor& editor, IsClosing isClosing, ReadLevels readLevels)
{
    return [safeEditor = juce::Component::SafePointer<Editor> (&editor), isClosing, readLevels] (const juce::String& path)
               -> std::optional<WebViewResources::Resource>
    {
        auto* e = safeEditor.getComponent();

        if (e == nullptr || isClosing (*e))
            return std::nullopt;

        return WebViewResources::serve (path, [e, &readLevels] { return readLevels (*e); });
    };
}

} // namespace Quillotron
