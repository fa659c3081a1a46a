#include "ZuShared/media/QVPNVSOpenCL.h"

#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/LibOpenCL.h"
#include "ZuShared/media/QVPNVSOpenCLProbe.h"
#include "ZuShared/stream/NZLibHelper.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/codec/AudioCodecs.h"

// The kernel program, zlib-compressed at build time from QVPNVSKernel.cl.
#include "ZuShared/media/QVPNVSKernelProgram.inc"

#define kModule "NVSEncoder"

namespace {

constexpr char kNVSDeviceModule[] = "NVS_OpenCL";
constexpr char kNVSKernelName[] = "EncodeVectorized";

const char* const kNVSErrorNames0[] = {
    "CL_SUCCESS", "CL_DEVICE_NOT_FOUND", "CL_DEVICE_NOT_AVAILABLE", "CL_COMPILER_NOT_AVAILABLE",
    "CL_MEM_OBJECT_ALLOCATION_FAILURE", "CL_OUT_OF_RESOURCES", "CL_OUT_OF_HOST_MEMORY",
    "CL_PROFILING_INFO_NOT_AVAILABLE", "CL_MEM_COPY_OVERLAP", "CL_IMAGE_FORMAT_MISMATCH",
    "CL_IMAGE_FORMAT_NOT_SUPPORTED", "CL_BUILD_PROGRAM_FAILURE", "CL_MAP_FAILURE", "CL_MISALIGNED_SUB_BUFFER_OFFSET",
    "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST", "CL_COMPILE_PROGRAM_FAILURE", "CL_LINKER_NOT_AVAILABLE",
    "CL_LINK_PROGRAM_FAILURE", "CL_DEVICE_PARTITION_FAILED", "CL_KERNEL_ARG_INFO_NOT_AVAILABLE",
};

const char* const kNVSErrorNames30[] = {
    "CL_INVALID_VALUE", "CL_INVALID_DEVICE_TYPE", "CL_INVALID_PLATFORM", "CL_INVALID_DEVICE", "CL_INVALID_CONTEXT",
    "CL_INVALID_QUEUE_PROPERTIES", "CL_INVALID_COMMAND_QUEUE", "CL_INVALID_HOST_PTR", "CL_INVALID_MEM_OBJECT",
    "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR", "CL_INVALID_IMAGE_SIZE", "CL_INVALID_SAMPLER", "CL_INVALID_BINARY",
    "CL_INVALID_BUILD_OPTIONS", "CL_INVALID_PROGRAM", "CL_INVALID_PROGRAM_EXECUTABLE", "CL_INVALID_KERNEL_NAME",
    "CL_INVALID_KERNEL_DEFINITION", "CL_INVALID_KERNEL", "CL_INVALID_ARG_INDEX", "CL_INVALID_ARG_VALUE",
    "CL_INVALID_ARG_SIZE", "CL_INVALID_KERNEL_ARGS", "CL_INVALID_WORK_DIMENSION", "CL_INVALID_WORK_GROUP_SIZE",
    "CL_INVALID_WORK_ITEM_SIZE", "CL_INVALID_GLOBAL_OFFSET", "CL_INVALID_EVENT_WAIT_LIST", "CL_INVALID_EVENT",
    "CL_INVALID_OPERATION", "CL_INVALID_GL_OBJECT", "CL_INVALID_BUFFER_SIZE", "CL_INVALID_MIP_LEVEL",
    "CL_INVALID_GLOBAL_WORK_SIZE", "CL_INVALID_PROPERTY", "CL_INVALID_IMAGE_DESCRIPTOR", "CL_INVALID_COMPILER_OPTIONS",
    "CL_INVALID_LINKER_OPTIONS", "CL_INVALID_DEVICE_PARTITION_COUNT",
};

const char* const kNVSErrorNamesD3D[] = {
    "CL_INVALID_D3D11_DEVICE", "CL_INVALID_D3D11_RESOURCE", "CL_INVALID_D3D11_RESOURCE_ALREADY_ACQUIRED",
    "CL_INVALID_D3D11_RESOURCE_NOT_ACQUIRED",
};

// Whether the scenario lets a processor device stand in for a GPU.
bool nvsProcessorAllowed()
{
    NSmartPtr<vmac::AudioCodecs> codecs;
    vmac::AudioCodecs::current(codecs);
    return codecs && codecs->openCLOnProcessor();
}

// The OpenCL loader's calls, once a device was found (which loaded them).
const LibOpenCL& nvsCL()
{
    return LibOpenCL::loaded();
}

// The first device of the type on any platform.
cl_device_id nvsFirstDevice(cl_device_type type)
{
    return static_cast<cl_device_id>(QVPNVSOpenCLProbe::firstDeviceInProcess(type));
}

} // namespace

struct QVPNVSOpenCL::State {
    const void* owner = nullptr;
    cl_context context = nullptr;
    cl_device_id device = nullptr;
    NSmartPtr<NString> deviceName;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    cl_kernel kernel = nullptr;
    cl_mem data = nullptr;
    cl_mem quantTable = nullptr;
    size_t dataSize = 0;
    bool ready = false;
    // The frame in flight.
    cl_mem image = nullptr;
    cl_mem lastImage = nullptr;
    void* mapped = nullptr;

    ~State()
    {
        releaseFrame();
        if (data)
            nvsCL().clReleaseMemObject(data);
        if (quantTable)
            nvsCL().clReleaseMemObject(quantTable);
        if (kernel)
            nvsCL().clReleaseKernel(kernel);
        if (queue)
            nvsCL().clReleaseCommandQueue(queue);
        if (program)
            nvsCL().clReleaseProgram(program);
        if (context)
            nvsCL().clReleaseContext(context);
    }

    void releaseFrame()
    {
        if (mapped && queue)
            nvsCL().clEnqueueUnmapMemObject(queue, data, mapped, 0, nullptr, nullptr);
        mapped = nullptr;
        if (image)
            nvsCL().clReleaseMemObject(image);
        if (lastImage)
            nvsCL().clReleaseMemObject(lastImage);
        image = lastImage = nullptr;
        if (queue)
            nvsCL().clFinish(queue);
    }

    NResult fail(const char* what, cl_int code)
    {
        NLog(kModule, owner, 1, "%s error %s (%d).", what, QVPNVSOpenCL::errorName(code), int32_t(code));
        return NResult { kNResultFail };
    }

    NResult chooseDevice();
    NResult logDeviceProperties();
    NResult buildProgram();
    NResult makeImage(const uint8_t* pixels, size_t pitch, int32_t width, int32_t height, cl_mem& out);
};

NResult QVPNVSOpenCL::State::chooseDevice()
{
    // No display share group exists here: the first GPU device, or a
    // processor device when the scenario allows it. Whether there is one is
    // asked first without loading a driver here: a driver stays loaded for
    // good once asked, and costs tens of megabytes.
    bool processorAllowed = nvsProcessorAllowed();
    if (QVPNVSOpenCLProbe::usableDeviceExists(processorAllowed)) {
        device = nvsFirstDevice(CL_DEVICE_TYPE_GPU);
        if (!device && processorAllowed)
            device = nvsFirstDevice(CL_DEVICE_TYPE_CPU);
    }
    if (!device) {
        NLog(kNVSDeviceModule, owner, 1, "no suitable device.");
        return NResult { kNResultFail };
    }
    NLog(kNVSDeviceModule, owner, 3, "creating context (with OpenGL context).");
    cl_int status = CL_SUCCESS;
    context = nvsCL().clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
    if (!context || status != CL_SUCCESS) {
        NLog(kNVSDeviceModule, owner, 1, "clCreateContext error %s (%d).", QVPNVSOpenCL::errorName(status),
            int32_t(status));
        context = nullptr;
        return NResult { kNResultFail };
    }
    return logDeviceProperties();
}

NResult QVPNVSOpenCL::State::logDeviceProperties()
{
    enum class Kind { String, Bool, UInt, ULong };
    struct Property {
        const char* name;
        cl_device_info info;
        Kind kind;
    };
    const Property properties[] = {
        { "CL_DEVICE_NAME", CL_DEVICE_NAME, Kind::String },
        { "CL_DEVICE_PROFILE", CL_DEVICE_PROFILE, Kind::String },
        { "CL_DEVICE_VENDOR", CL_DEVICE_VENDOR, Kind::String },
        { "CL_DEVICE_VERSION", CL_DEVICE_VERSION, Kind::String },
        { "CL_DRIVER_VERSION", CL_DRIVER_VERSION, Kind::String },
        { "CL_DEVICE_EXTENSIONS", CL_DEVICE_EXTENSIONS, Kind::String },
        { "CL_DEVICE_ADDRESS_BITS", CL_DEVICE_ADDRESS_BITS, Kind::UInt },
        { "CL_DEVICE_MAX_CLOCK_FREQUENCY", CL_DEVICE_MAX_CLOCK_FREQUENCY, Kind::UInt },
        { "CL_DEVICE_MAX_COMPUTE_UNITS", CL_DEVICE_MAX_COMPUTE_UNITS, Kind::UInt },
        { "CL_DEVICE_MAX_MEM_ALLOC_SIZE", CL_DEVICE_MAX_MEM_ALLOC_SIZE, Kind::ULong },
        { "CL_DEVICE_ENDIAN_LITTLE", CL_DEVICE_ENDIAN_LITTLE, Kind::Bool },
        { "CL_DEVICE_MEM_BASE_ADDR_ALIGN", CL_DEVICE_MEM_BASE_ADDR_ALIGN, Kind::UInt },
        { "CL_DEVICE_MIN_DATA_TYPE_ALIGN_SIZE", CL_DEVICE_MIN_DATA_TYPE_ALIGN_SIZE, Kind::UInt },
    };
    for (const Property& property : properties) {
        size_t size = 0;
        cl_int status = nvsCL().clGetDeviceInfo(device, property.info, 0, nullptr, &size);
        if (status != CL_SUCCESS) {
            NLog(kNVSDeviceModule, owner, 1, "clGetDeviceInfo error %d.", int32_t(status));
            return NResult { kNResultFail };
        }
        std::vector<char> value(size + 1, '\0');
        status = nvsCL().clGetDeviceInfo(device, property.info, size, value.data(), nullptr);
        if (status != CL_SUCCESS) {
            NLog(kNVSDeviceModule, owner, 1, "clGetDeviceInfo error %d.", int32_t(status));
            return NResult { kNResultFail };
        }
        switch (property.kind) {
        case Kind::String:
            NLog(kNVSDeviceModule, owner, 3, "%s: %s", property.name, value.data());
            break;
        case Kind::Bool:
        case Kind::UInt: {
            if (size != sizeof(cl_uint)) {
                NLog(kNVSDeviceModule, owner, 3, "value size mismatch.");
                return NResult { kNResultFail };
            }
            cl_uint number = 0;
            std::memcpy(&number, value.data(), sizeof number);
            if (property.kind == Kind::Bool)
                NLog(kNVSDeviceModule, owner, 3, "%s: %s", property.name, number ? "TRUE" : "FALSE");
            else
                NLog(kNVSDeviceModule, owner, 3, "%s: %u", property.name, unsigned(number));
            break;
        }
        case Kind::ULong: {
            if (size != sizeof(cl_ulong)) {
                NLog(kNVSDeviceModule, owner, 3, "value size mismatch.");
                return NResult { kNResultFail };
            }
            cl_ulong number = 0;
            std::memcpy(&number, value.data(), sizeof number);
            NLog(kNVSDeviceModule, owner, 3, "%s: %lu", property.name, (unsigned long)number);
            break;
        }
        }
    }
    return NResult { kNResultOK };
}

NResult QVPNVSOpenCL::State::buildProgram()
{
    NLog(kModule, owner, 3, "creating program with source.");
    NLog(kModule, owner, 3, "loading hardcoded program.");
    NSmartPtr<NData> packed;
    NData::withBytes(kQVPNVSKernelProgram, sizeof(kQVPNVSKernelProgram), packed);
    NSmartPtr<NMutableData> text;
    NResult inflated = NZLibHelper::inflateData(packed, kNZLibFormatZLib, text);
    if (inflated.failed() || !text)
        return NResult { kNResultFail };
    const char* source = reinterpret_cast<const char*>(text->bytes());
    size_t length = size_t(text->length());
    cl_int status = CL_SUCCESS;
    program = nvsCL().clCreateProgramWithSource(context, 1, &source, &length, &status);
    if (!program || status != CL_SUCCESS) {
        program = nullptr;
        return fail("clCreateProgramWithSource", status);
    }
    const char* options = "";
    NLog(kModule, owner, 3, "building program with options:");
    NLog(kModule, owner, 3, "%s", options);
    cl_int built = nvsCL().clBuildProgram(program, 1, &device, options, nullptr, nullptr);
    if (built != CL_SUCCESS)
        NLog(kModule, owner, 1, "clBuildProgram error %s (%d).", QVPNVSOpenCL::errorName(built), int32_t(built));
    else
        NLog(kModule, owner, 3, "build succeeded.");

    NLog(kModule, owner, 3, "retrieving build log size.");
    size_t logSize = 0;
    status = nvsCL().clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
    if (status != CL_SUCCESS)
        return fail("clGetProgramBuildInfo", status);
    NLog(kModule, owner, 3, "retrieving build log with size: %d.", int32_t(logSize));
    std::vector<char> log(logSize + 1, '\0');
    status = nvsCL().clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, logSize, log.data(), nullptr);
    if (status != CL_SUCCESS)
        return fail("clGetProgramBuildInfo", status);
    NLog(kModule, owner, 3, "build log: %s", log.data());
    if (built != CL_SUCCESS)
        return NResult { kNResultFail };
    return NResult { kNResultOK };
}

NResult QVPNVSOpenCL::State::makeImage(const uint8_t* pixels, size_t pitch, int32_t width, int32_t height,
    cl_mem& out)
{
    cl_image_format format { CL_BGRA, CL_UNORM_INT8 };
    cl_image_desc description {};
    description.image_type = CL_MEM_OBJECT_IMAGE2D;
    description.image_width = size_t(width);
    description.image_height = size_t(height);
    description.image_row_pitch = pitch;
    cl_int status = CL_SUCCESS;
    // The image reads the caller's pixels in place.
    out = nvsCL().clCreateImage(context, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR, &format, &description,
        const_cast<uint8_t*>(pixels), &status);
    if (!out || status != CL_SUCCESS) {
        out = nullptr;
        return fail("clCreateImage", status);
    }
    return NResult { kNResultOK };
}

QVPNVSOpenCL::QVPNVSOpenCL()
    : m_state(new State())
{
}

QVPNVSOpenCL::~QVPNVSOpenCL() = default;

bool QVPNVSOpenCL::ready() const
{
    return m_state->ready;
}

NString* QVPNVSOpenCL::deviceName() const
{
    return m_state->deviceName.get();
}

NResult QVPNVSOpenCL::setUp(int32_t columns, int32_t rows, const void* owner)
{
    State& s = *m_state;
    s.owner = owner;
    if (s.ready)
        return NResult { kNResultOK };
    if (columns <= 0 || rows <= 0)
        return NResult { kNResultInvalidArguments };
    NResult chosen = s.chooseDevice();
    if (chosen.failed())
        return chosen;
    char name[256] = {};
    if (nvsCL().clGetDeviceInfo(s.device, CL_DEVICE_NAME, sizeof(name) - 1, name, nullptr) == CL_SUCCESS)
        NString::withUTF8String(name, s.deviceName);

    NLog(kModule, owner, 3, "creating command queue.");
    cl_int status = CL_SUCCESS;
    s.queue = nvsCL().clCreateCommandQueue(s.context, s.device, 0, &status);
    if (!s.queue || status != CL_SUCCESS) {
        s.queue = nullptr;
        return s.fail("clCreateCommandQueue", status);
    }
    NResult built = s.buildProgram();
    if (built.failed())
        return built;

    NLog(kModule, owner, 3, "creating kernel: [%s].", kNVSKernelName);
    s.kernel = nvsCL().clCreateKernel(s.program, kNVSKernelName, &status);
    if (!s.kernel || status != CL_SUCCESS) {
        s.kernel = nullptr;
        return s.fail("clCreateKernel", status);
    }
    cl_uint tilesPerWorkgroup = kNVSOpenCLTilesPerWorkgroup;
    cl_uint bytesPerTile = kNVSOpenCLBytesPerTile;
    NLog(kModule, owner, 3, "setting kernel arg 0 (tilesPerWorkgroup = %d).", int32_t(tilesPerWorkgroup));
    status = nvsCL().clSetKernelArg(s.kernel, 0, sizeof tilesPerWorkgroup, &tilesPerWorkgroup);
    if (status == CL_SUCCESS) {
        NLog(kModule, owner, 3, "setting kernel arg 1 (dataBytesPerTile = %d).", int32_t(bytesPerTile));
        status = nvsCL().clSetKernelArg(s.kernel, 1, sizeof bytesPerTile, &bytesPerTile);
    }
    if (status != CL_SUCCESS) {
        NLog(kModule, owner, 1, "clSetKernelArg error %d.", int32_t(status));
        return NResult { kNResultFail };
    }

    s.dataSize = size_t(columns) * size_t(rows) * kNVSOpenCLBytesPerTile;
    NLog(kModule, owner, 3, "creating buffer object: data, size: %d.", int32_t(s.dataSize));
    s.data = nvsCL().clCreateBuffer(s.context, CL_MEM_WRITE_ONLY, s.dataSize, nullptr, &status);
    if (!s.data || status != CL_SUCCESS) {
        s.data = nullptr;
        return s.fail("clCreateBuffer", status);
    }
    NLog(kModule, owner, 3, "creating buffer object: quantTable, size: %d.", 256);
    s.quantTable = nvsCL().clCreateBuffer(s.context, CL_MEM_READ_ONLY, 256, nullptr, &status);
    if (!s.quantTable || status != CL_SUCCESS) {
        s.quantTable = nullptr;
        return s.fail("clCreateBuffer", status);
    }
    s.ready = true;
    return NResult { kNResultOK };
}

NResult QVPNVSOpenCL::setDivisors(const uint16_t luma[64], const uint16_t chroma[64])
{
    State& s = *m_state;
    if (!s.ready)
        return NResult { kNResultFail };
    cl_uint words[64];
    for (int32_t i = 0; i < 64; ++i)
        words[i] = cl_uint(luma[i]) << 16 | cl_uint(chroma[i]);
    cl_int status
        = nvsCL().clEnqueueWriteBuffer(s.queue, s.quantTable, CL_TRUE, 0, sizeof words, words, 0, nullptr, nullptr);
    if (status != CL_SUCCESS)
        return s.fail("clEnqueueWriteBuffer", status);
    return NResult { kNResultOK };
}

void QVPNVSOpenCL::launchSize(uint32_t tilesInRect, size_t global[2], size_t local[2])
{
    global[0] = size_t(tilesInRect / kNVSOpenCLTilesPerWorkgroup + 1);
    global[1] = 64;
    local[0] = 1;
    local[1] = 64;
}

NResult QVPNVSOpenCL::runFrame(const uint8_t* pixels, size_t pitch, const uint8_t* lastPixels, size_t lastPitch,
    bool checkLast, int32_t width, int32_t height, int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t*& slots)
{
    State& s = *m_state;
    slots = nullptr;
    if (!s.ready || !pixels)
        return NResult { kNResultFail };
    if (x < 0 || y < 0 || x >= width || y >= height || w <= 0 || h <= 0 || x + w > width || y + h > height)
        return NResult { kNResultInvalidArguments };
    s.releaseFrame();

    NResult made = s.makeImage(pixels, pitch, width, height, s.image);
    if (made.ok() && lastPixels)
        made = s.makeImage(lastPixels, lastPitch, width, height, s.lastImage);
    if (made.failed()) {
        s.releaseFrame();
        return made;
    }
    cl_uint check = lastPixels && checkLast ? 1 : 0;
    cl_uint rect[4] = { cl_uint(x), cl_uint(y), cl_uint(w), cl_uint(h) };
    cl_mem last = s.lastImage ? s.lastImage : s.image;
    struct Argument {
        size_t size;
        const void* value;
    };
    const Argument arguments[] = {
        { sizeof(cl_mem), &s.data }, { sizeof(cl_mem), &s.image }, { sizeof(cl_mem), &last },
        { sizeof(cl_uint), &check }, { sizeof(cl_uint), &rect[0] }, { sizeof(cl_uint), &rect[1] },
        { sizeof(cl_uint), &rect[2] }, { sizeof(cl_uint), &rect[3] }, { sizeof(cl_mem), &s.quantTable },
    };
    for (cl_uint i = 0; i < 9; ++i) {
        cl_int status = nvsCL().clSetKernelArg(s.kernel, i + 2, arguments[i].size, arguments[i].value);
        if (status != CL_SUCCESS) {
            NLog(kModule, s.owner, 1, "clSetKernelArg(%d) error %s (%d).", int32_t(i + 2), errorName(status),
                int32_t(status));
            s.releaseFrame();
            return NResult { kNResultFail };
        }
    }

    uint32_t tiles = uint32_t((w + 7) / 8) * uint32_t((h + 7) / 8);
    size_t global[2], local[2];
    launchSize(tiles, global, local);
    cl_event event = nullptr;
    cl_int status = nvsCL().clEnqueueNDRangeKernel(s.queue, s.kernel, 2, nullptr, global, local, 0, nullptr, &event);
    if (status != CL_SUCCESS) {
        s.releaseFrame();
        return s.fail("clEnqueueNDRangeKernel", status);
    }
    status = nvsCL().clWaitForEvents(1, &event);
    cl_int released = nvsCL().clReleaseEvent(event);
    if (status != CL_SUCCESS || released != CL_SUCCESS) {
        NLog(kModule, s.owner, 1, status != CL_SUCCESS ? "clWaitForEvents error %d." : "clReleaseEvent error %d.",
            int32_t(status != CL_SUCCESS ? status : released));
        s.releaseFrame();
        return NResult { kNResultFail };
    }

    cl_event mapEvent = nullptr;
    s.mapped = nvsCL().clEnqueueMapBuffer(s.queue, s.data, CL_FALSE, CL_MAP_READ, 0, s.dataSize, 0, nullptr, &mapEvent,
        &status);
    if (!s.mapped || status != CL_SUCCESS) {
        s.mapped = nullptr;
        s.releaseFrame();
        return s.fail("clEnqueueMapBuffer", status);
    }
    status = nvsCL().clWaitForEvents(1, &mapEvent);
    nvsCL().clReleaseEvent(mapEvent);
    if (status != CL_SUCCESS) {
        NLog(kModule, s.owner, 1, "clWaitForEvents error %d.", int32_t(status));
        s.releaseFrame();
        return NResult { kNResultFail };
    }
    slots = static_cast<const uint8_t*>(s.mapped);
    return NResult { kNResultOK };
}

NResult QVPNVSOpenCL::finishFrame()
{
    State& s = *m_state;
    NResult result { kNResultOK };
    if (s.mapped) {
        cl_int status = nvsCL().clEnqueueUnmapMemObject(s.queue, s.data, s.mapped, 0, nullptr, nullptr);
        s.mapped = nullptr;
        if (status != CL_SUCCESS)
            result = s.fail("clEnqueueUnmapMemObject", status);
    }
    for (cl_mem* image : { &s.image, &s.lastImage }) {
        if (!*image)
            continue;
        cl_int status = nvsCL().clReleaseMemObject(*image);
        *image = nullptr;
        if (status != CL_SUCCESS)
            result = s.fail("clReleaseMemObject", status);
    }
    if (s.queue)
        nvsCL().clFinish(s.queue);
    return result;
}

NResult QVPNVSOpenCL::fillResultsForTesting(uint8_t value)
{
    State& s = *m_state;
    if (!s.ready)
        return NResult { kNResultFail };
    std::vector<uint8_t> bytes(s.dataSize, value);
    cl_int status
        = nvsCL().clEnqueueWriteBuffer(s.queue, s.data, CL_TRUE, 0, bytes.size(), bytes.data(), 0, nullptr, nullptr);
    return status == CL_SUCCESS ? NResult { kNResultOK } : s.fail("clEnqueueWriteBuffer", status);
}

const char* QVPNVSOpenCL::errorName(int32_t code)
{
    if (code <= 0 && code >= -19)
        return kNVSErrorNames0[-code];
    if (code <= -20 && code >= -29)
        return "";
    if (code <= -30 && code >= -68)
        return kNVSErrorNames30[-code - 30];
    if (code <= -1006 && code >= -1009)
        return kNVSErrorNamesD3D[-code - 1006];
    return "CL_UNKNOWN_ERROR_CODE";
}
