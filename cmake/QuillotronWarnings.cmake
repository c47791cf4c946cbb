# -Wall -Wextra for our code only. JUCE's module sources are compiled into the library too;
# they take neither the flags nor, through the system include directory, header warnings.
get_target_property(QL3_JUCE_CORE_PATH juce::juce_core INTERFACE_JUCE_MODULE_PATH)
get_filename_component(QL3_JUCE_MODULES_DIR "${QL3_JUCE_CORE_PATH}" DIRECTORY)

function(quillotron_warnings target)
    get_target_property(sources ${target} SOURCES)
    set(own)
    foreach(source IN LISTS sources)
        if(NOT source MATCHES "^${QL3_JUCE_MODULES_DIR}" AND NOT source MATCHES "^\\$<")
            list(APPEND own ${source})
        endif()
    endforeach()
    if(own)
        set_property(SOURCE ${own} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Wall -Wextra)
    endif()
    target_include_directories(${target} SYSTEM PRIVATE ${QL3_JUCE_MODULES_DIR})
endfunction()
