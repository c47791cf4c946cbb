# Zips <FOLDER> (a folder name inside <PARENT>) into <ZIP>, with every entry
# under "<FOLDER>/". libarchive's zip writer deflates files with trailing data descriptors and
# stores folder entries: the only two methods JUCE's zip reader knows.
# -DPARENT=<folder> -DFOLDER=<name> -DZIP=<output file>
file(REMOVE "${ZIP}.tmp")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP}.tmp" --format=zip "${FOLDER}"
    WORKING_DIRECTORY "${PARENT}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "zipping ${FOLDER} failed (${result})")
endif()
file(RENAME "${ZIP}.tmp" "${ZIP}")
