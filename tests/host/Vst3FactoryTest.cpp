// The class information that the bundle's exported factory publishes, read over VST3 itself.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include "PluginHost.h"

using namespace Steinberg;

namespace
{
// Lays out four words with the most significant byte first, so 0xABCDEF01 becomes AB CD EF 01.
// This is the byte order of VST3 class ids on Linux; Windows orders part of them differently.
std::array<unsigned char, 16> uidBytes (uint32 l1, uint32 l2, uint32 l3, uint32 l4)
{
    std::array<unsigned char, 16> bytes {};
    const uint32 longs[] { l1, l2, l3, l4 };
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            bytes[(size_t) (i * 4 + b)] = (unsigned char) (longs[i] >> (24 - 8 * b));
    return bytes;
}

// A TUID parameter is really a pointer, so the length must be spelled out, and comparing two of
// them directly would compare addresses. The array compares by content and prints as unsigned
// bytes.
std::array<unsigned char, 16> uidBytes (const TUID tuid)
{
    std::array<unsigned char, 16> bytes {};
    std::memcpy (bytes.data(), tuid, 16);
    return bytes;
}

// Both character types are 16 bits wide but distinct to the compiler, hence the cast. The text
// must end in a zero, as no length is passed.
juce::String fromUtf16 (const char16* text)
{
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)));
}

// The bundle's module, opened as a VST3 host opens it on Linux.
class Vst3Module : public ::testing::Test
{
protected:
    // Follows the order a host must keep: load the module, enter it, then ask for the factory. A
    // failed assertion leaves at that point, and the members record how far it got for TearDown.
    void SetUp() override
    {
        const auto so = ql3::test::pluginBundle().getChildFile ("Contents/x86_64-linux/Quillotron.so");
        ASSERT_TRUE (so.existsAsFile()) << so.getFullPathName();
        // RTLD_NOW resolves the functions at once, so a missing symbol fails here with a message
        // and not later in a call. RTLD_LOCAL keeps the module's symbols out of the test program's
        // lookups.
        handle = dlopen (so.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE (handle, nullptr) << dlerror();

        auto moduleEntry = reinterpret_cast<bool (*) (void*)> (dlsym (handle, "ModuleEntry"));
        moduleExit = reinterpret_cast<bool (*)()> (dlsym (handle, "ModuleExit"));
        auto getFactory = reinterpret_cast<IPluginFactory* (*) ()> (dlsym (handle, "GetPluginFactory"));
        ASSERT_NE (moduleEntry, nullptr);
        ASSERT_NE (moduleExit, nullptr);
        ASSERT_NE (getFactory, nullptr);
        ASSERT_TRUE (moduleEntry (handle));
        // Set after a successful entry, so that ModuleExit is called just when there is an entry
        // to match.
        entered = true;
        factory = getFactory();
        ASSERT_NE (factory, nullptr);
    }

    void TearDown() override
    {
        // Runs even after a fatal failure in SetUp, hence the checks. The order matters: the
        // factory's code lives in the module, so it is released before the exit, and the library
        // is closed last.
        if (factory != nullptr)
            factory->release();
        if (entered)
            moduleExit();
        if (handle != nullptr)
            dlclose (handle);
    }

    void* handle = nullptr;
    bool (*moduleExit)() = nullptr;
    bool entered = false;
    IPluginFactory* factory = nullptr;
};
} // namespace

TEST_F (Vst3Module, FactoryInfo)
{
    PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, "Tarvenholt");
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    // Compares the whole flag word, so an additional flag beside kUnicode fails too.
    EXPECT_EQ (info.flags, (int32) PFactoryInfo::kUnicode);
}

TEST_F (Vst3Module, BothClassesOverFactory2And3)
{
    ASSERT_EQ (factory->countClasses(), 2);

    IPluginFactory2* factory2 = nullptr;
    IPluginFactory3* factory3 = nullptr;
    // Each successful queryInterface hands out a counted reference, which the releases at the end
    // of the test give back.
    ASSERT_EQ (factory->queryInterface (IPluginFactory2::iid, (void**) &factory2), kResultOk);
    ASSERT_EQ (factory->queryInterface (IPluginFactory3::iid, (void**) &factory3), kResultOk);

    // Expected id per category. The two ids differ in their second word alone, so a mix-up of
    // effect and controller is caught there.
    struct Expected
    {
        const char* category;
        std::array<unsigned char, 16> cid;
    };
    // Class identifiers: the client's standard derivation from "Tvhq" and "Ql03".
    const Expected expected[] {
        { kVstAudioEffectClass, uidBytes (0xABCDEF01, 0x9182FAEB, 0x54766871, 0x516C3033) },
        { kVstComponentControllerClass, uidBytes (0xABCDEF01, 0x1234ABCD, 0x54766871, 0x516C3033) },
    };

    std::vector<std::string> categories;
    for (int32 i = 0; i < 2; ++i)
    {
        // Both interfaces describe the class at the same index, so their two answers must carry
        // the same id.
        PClassInfo2 info2 {};
        PClassInfoW infoW {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &info2), kResultOk);
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &infoW), kResultOk);
        categories.push_back (info2.category);

        // Looks the row up by category and not by index, so classes in the wrong order are
        // reported by the order check after the loop, not as wrong ids. The std::string makes this
        // a comparison of text, not of pointers.
        auto it = std::find_if (std::begin (expected), std::end (expected),
                                [&] (auto& e) { return std::string (e.category) == info2.category; });
        ASSERT_NE (it, std::end (expected)) << info2.category;
        EXPECT_EQ (uidBytes (info2.cid), it->cid) << info2.category;
        EXPECT_EQ (uidBytes (infoW.cid), it->cid) << info2.category;

        EXPECT_STREQ (info2.name, "Quillotron");
        EXPECT_STREQ (info2.vendor, "Tarvenholt");
        EXPECT_STREQ (info2.version, "3.0.0");
        EXPECT_STREQ (info2.subCategories, "Fx|Analyzer");
        EXPECT_STREQ (info2.sdkVersion, "VST 3.7.12");
        EXPECT_EQ (info2.classFlags, 0u);
        EXPECT_EQ (info2.cardinality, (int32) PClassInfo::kManyInstances);

        EXPECT_EQ (fromUtf16 (infoW.name), "Quillotron");
        EXPECT_EQ (fromUtf16 (infoW.vendor), "Tarvenholt");
        EXPECT_EQ (fromUtf16 (infoW.version), "3.0.0");
        EXPECT_EQ (fromUtf16 (infoW.sdkVersion), "VST 3.7.12");
        // Stays 8-bit text even in the Unicode structure, so it needs no conversion.
        EXPECT_STREQ (infoW.subCategories, "Fx|Analyzer");
        EXPECT_EQ (infoW.classFlags, 0u);
    }
    // Pins the order, effect first, and also catches one category published twice, which the
    // lookup in the loop would accept.
    EXPECT_EQ (categories, (std::vector<std::string> { kVstAudioEffectClass, kVstComponentControllerClass }));

    factory2->release();
    factory3->release();
}
