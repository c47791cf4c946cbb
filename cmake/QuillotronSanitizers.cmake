# QUILLOTRON_SANITIZE applies to every target of the build, JUCE's module code included,
# so that the plug-in, its host harness and the tests agree on one runtime.
if(QUILLOTRON_SANITIZE)
    add_compile_options(-fsanitize=${QUILLOTRON_SANITIZE} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${QUILLOTRON_SANITIZE})
    if(QUILLOTRON_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=undefined -fno-sanitize=vptr)
    endif()
endif()
