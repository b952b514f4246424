/*
 * Picks the embedded pre- and post-processing shaders from the TTA flag and the two storage flags.
 * Both modules come from the same variant, because they work on either side of one network and
 * must agree with the buffers process() binds. The results point into the included arrays, so the
 * caller has nothing to free.
 */
#include "orvex_modules.h"

// generated at build time from the .comp sources, one array per module
#include "orvex_preproc_spv_data.h"
#include "orvex_preproc_fp16s_spv_data.h"
#include "orvex_preproc_int8s_spv_data.h"
#include "orvex_postproc_spv_data.h"
#include "orvex_postproc_fp16s_spv_data.h"
#include "orvex_postproc_int8s_spv_data.h"
#include "orvex_preproc_tta_spv_data.h"
#include "orvex_preproc_tta_fp16s_spv_data.h"
#include "orvex_preproc_tta_int8s_spv_data.h"
#include "orvex_postproc_tta_spv_data.h"
#include "orvex_postproc_tta_fp16s_spv_data.h"
#include "orvex_postproc_tta_int8s_spv_data.h"

// Works only on a real array, where sizeof gives the full byte count: 300 words give 1200. A
// pointer would give its own size.
#define SPIRV_MODULE(words) SpirvModule{words, sizeof(words)}

void select_orvex_modules(bool spatial_tta, bool fp16_storage, bool int8_storage,
                          SpirvModule& preproc, SpirvModule& postproc)
{
    const bool int8s = fp16_storage && int8_storage;

    if (!spatial_tta)
    {
        if (!fp16_storage)
        {
            preproc = SPIRV_MODULE(orvex_preproc_spv_data);
            postproc = SPIRV_MODULE(orvex_postproc_spv_data);
        }
        else if (!int8s)
        {
            preproc = SPIRV_MODULE(orvex_preproc_fp16s_spv_data);
            postproc = SPIRV_MODULE(orvex_postproc_fp16s_spv_data);
        }
        else
        {
            preproc = SPIRV_MODULE(orvex_preproc_int8s_spv_data);
            postproc = SPIRV_MODULE(orvex_postproc_int8s_spv_data);
        }
        return;
    }

    // The same three-way choice for TTA, whose modules are bound to eight tiles instead of one.
    if (!fp16_storage)
    {
        preproc = SPIRV_MODULE(orvex_preproc_tta_spv_data);
        postproc = SPIRV_MODULE(orvex_postproc_tta_spv_data);
    }
    else if (!int8s)
    {
        preproc = SPIRV_MODULE(orvex_preproc_tta_fp16s_spv_data);
        postproc = SPIRV_MODULE(orvex_postproc_tta_fp16s_spv_data);
    }
    else
    {
        preproc = SPIRV_MODULE(orvex_preproc_tta_int8s_spv_data);
        postproc = SPIRV_MODULE(orvex_postproc_tta_int8s_spv_data);
    }
}
