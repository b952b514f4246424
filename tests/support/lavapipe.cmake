# Finds Mesa's lavapipe, the CPU Vulkan driver the GPU tests run on:
#   LAVAPIPE_ICD     its ICD manifest (what VK_ICD_FILENAMES names)
#   LAVAPIPE_DRIVER  the driver library the manifest names (scripts/test
#                    preloads it into the sanitizer runs)
# Fails the configure step when lavapipe is not installed.

string(REPLACE ":" ";" lavapipe_data_dirs "$ENV{XDG_DATA_DIRS}")
set(lavapipe_dirs)
foreach(dir /etc ${lavapipe_data_dirs} /usr/local/share /usr/share)
    list(APPEND lavapipe_dirs "${dir}/vulkan/icd.d")
endforeach()

# Mesa names the manifest after the CPU the driver was built for.
find_file(LAVAPIPE_ICD NAMES lvp_icd.${CMAKE_SYSTEM_PROCESSOR}.json lvp_icd.json
    PATHS ${lavapipe_dirs} NO_DEFAULT_PATH
    DOC "ICD manifest of Mesa's lavapipe Vulkan driver")
if(NOT LAVAPIPE_ICD)
    message(FATAL_ERROR "Mesa's lavapipe Vulkan driver is missing (no lvp_icd.${CMAKE_SYSTEM_PROCESSOR}.json under "
        "any vulkan/icd.d directory): the GPU tests run on it. On Debian: apt-get install mesa-vulkan-drivers")
endif()

file(READ "${LAVAPIPE_ICD}" lavapipe_manifest)
if(NOT lavapipe_manifest MATCHES "\"library_path\"[ \t\r\n]*:[ \t\r\n]*\"([^\"]+)\"")
    message(FATAL_ERROR "${LAVAPIPE_ICD} names no library_path")
endif()
set(lavapipe_library "${CMAKE_MATCH_1}")

# The loader takes a bare file name from the library search path, and a
# relative path from the manifest's directory.
if(IS_ABSOLUTE "${lavapipe_library}")
    set(lavapipe_driver "${lavapipe_library}")
elseif(lavapipe_library MATCHES "/")
    get_filename_component(lavapipe_icd_dir "${LAVAPIPE_ICD}" DIRECTORY)
    get_filename_component(lavapipe_driver "${lavapipe_icd_dir}/${lavapipe_library}" ABSOLUTE)
else()
    find_library(LAVAPIPE_LIBRARY NAMES "${lavapipe_library}")
    set(lavapipe_driver "${LAVAPIPE_LIBRARY}")
endif()
if(NOT lavapipe_driver OR NOT EXISTS "${lavapipe_driver}")
    message(FATAL_ERROR "${LAVAPIPE_ICD} names ${lavapipe_library}, which is not installed")
endif()
set(LAVAPIPE_DRIVER "${lavapipe_driver}" CACHE INTERNAL "Mesa's lavapipe Vulkan driver library")
