/*
 * Turns a short description of a test draw into a Vulkan graphics pipeline. CreateDrawPipeline
 * bakes the viewport and scissor in as static state and derives the depth and colour set-up from
 * whether each format is defined. UnclippedViewport supplies the oversized viewport that lets one
 * triangle cover the target. The caller owns the pipeline and must render with attachments of the
 * same formats.
 */
#include "support/gcn/draw_pipeline.h"

namespace TestSupport {

VkViewport UnclippedViewport(u32 width, u32 height) {
    // For a 64x32 target this gives 256x128. A triangle at (-1,-1), (0,-1), (-1,0) then lands on
    // pixels (0,0), (128,0), (0,64), and its long edge passes through the target's far corner
    // (64,32), so the target is covered.
    return {0, 0, 4.0f * static_cast<float>(width), 4.0f * static_cast<float>(height), 0, 1};
}

VkResult CreateDrawPipeline(VkDevice device, const DrawPipelineDesc& desc, VkPipeline* pipeline) {
    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = desc.vertex;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = desc.pixel;
    stages[1].pName = "main";
    // Left empty: the vertex stage has to produce its positions itself, for example from
    // gl_VertexIndex.
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewportState{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewportState.viewportCount = 1;
    viewportState.pViewports = &desc.viewport;
    viewportState.scissorCount = 1;
    viewportState.pScissors = &desc.scissor;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    const bool depth = desc.depthFormat != VK_FORMAT_UNDEFINED;
    const bool color = desc.colorFormat != VK_FORMAT_UNDEFINED;
    VkPipelineDepthStencilStateCreateInfo depthState{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // Vulkan writes no depth while the depth test is off, so the test is enabled with an
    // always-passing comparison just to get the writes.
    depthState.depthTestEnable = depth;
    depthState.depthWriteEnable = depth;
    depthState.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    VkPipelineColorBlendAttachmentState blendAttachment{};
    blendAttachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    // With no colour target the count is 0 and the attachment pointer below is not read. The count
    // must agree with the one in the rendering info.
    blend.attachmentCount = color ? 1 : 0;
    blend.pAttachments = &blendAttachment;
    // Chained in place of a render pass: info.renderPass stays null, so the attachment formats
    // have to come from here.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = color ? 1 : 0;
    rendering.pColorAttachmentFormats = &desc.colorFormat;
    rendering.depthAttachmentFormat = desc.depthFormat;
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewportState;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = depth ? &depthState : nullptr;
    info.pColorBlendState = &blend;
    info.layout = desc.layout;
    return vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, pipeline);
}

} // namespace TestSupport
