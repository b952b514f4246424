#include "job_lists.h"

#include <stdio.h>

#include <map>

#include "console.h"
#include "paths.h"

static void print_collision(const std::wstring& name, const std::wstring& other, const std::wstring& clash,
                            const std::wstring& outname)
{
    fwprintf_utf8(stderr, L"both %ls and %ls output %ls ! %ls will output %ls\n", name.c_str(), other.c_str(),
                  clash.c_str(), name.c_str(), outname.c_str());
}

int build_job_lists(const std::wstring& inputpath, const std::wstring& outputpath, const std::wstring& format,
                    std::vector<std::wstring>& inpaths, std::vector<std::wstring>& outpaths)
{
    const bool indir = directory_exists(inputpath);
    const bool outdir = directory_exists(outputpath);

    if (!indir && !outdir)
    {
        inpaths.push_back(inputpath);
        outpaths.push_back(outputpath);
        return 0;
    }

    if (indir != outdir)
    {
        fprintf(stderr, "inputpath and outputpath must be either file or directory at the same time\n");
        return -1;
    }

    std::vector<std::wstring> names;
    if (list_directory(inputpath, names) != 0)
        return -1;

    // a stem is compared with the last file that did not collide, so a third
    // file of one stem is named against the first
    bool have_previous = false;
    std::wstring previous_name;
    std::wstring previous_stem;

    // output name -> the input name of the job that writes it
    std::map<std::wstring, std::wstring> taken;

    for (const std::wstring& name : names)
    {
        const size_t dot = name.rfind(L'.');
        const std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
        const std::wstring whole = name + L"." + format;
        std::wstring outname = stem + L"." + format;

        if (have_previous && stem == previous_stem)
        {
            const std::wstring clash = outname;
            outname = whole;
            print_collision(name, previous_name, clash, outname);
        }
        else
        {
            have_previous = true;
            previous_name = name;
            previous_stem = stem;
        }

        // Two jobs must never write one file: a name taken by an earlier job
        // (a.webp -> a.webp.png, then a.webp.png itself) gets the same
        // treatment, the whole name first and then one more extension, until
        // it is free. Names only grow, so this ends.
        for (std::map<std::wstring, std::wstring>::const_iterator it = taken.find(outname); it != taken.end();
             it = taken.find(outname))
        {
            const std::wstring clash = outname;
            outname = outname.size() < whole.size() ? whole : outname + L"." + format;
            print_collision(name, it->second, clash, outname);
        }
        taken[outname] = name;

        inpaths.push_back(inputpath + L"/" + name);
        outpaths.push_back(outputpath + L"/" + outname);
    }

    return 0;
}
