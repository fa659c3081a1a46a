#pragma once

#include <string>

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include "ZuShared/object/NResult.h"
#include "ZuShared/system/LazyLibrary.h"

// The calls of the OpenCL loader that the screen codec's device path makes.
#define N_LIBOPENCL_FUNCTIONS(F) \
    F(clBuildProgram) \
    F(clCreateBuffer) \
    F(clCreateCommandQueue) \
    F(clCreateContext) \
    F(clCreateImage) \
    F(clCreateKernel) \
    F(clCreateProgramWithSource) \
    F(clEnqueueMapBuffer) \
    F(clEnqueueNDRangeKernel) \
    F(clEnqueueUnmapMemObject) \
    F(clEnqueueWriteBuffer) \
    F(clFinish) \
    F(clGetDeviceIDs) \
    F(clGetDeviceInfo) \
    F(clGetPlatformIDs) \
    F(clGetProgramBuildInfo) \
    F(clReleaseCommandQueue) \
    F(clReleaseContext) \
    F(clReleaseEvent) \
    F(clReleaseKernel) \
    F(clReleaseMemObject) \
    F(clReleaseProgram) \
    F(clSetKernelArg) \
    F(clWaitForEvents)

// The OpenCL loader (libOpenCL), opened when the screen codec first looks
// for a device rather than linked into the program: a program that never
// encodes the screen on a device does not load it.
//
// The library stays loaded for the life of the process. Any thread. (Its
// loading lives beside the device probe, in QVPNVSOpenCLProbe.cpp.)
struct LibOpenCL {
    VMAC_LAZY_LIBRARY_DECLARE(LibOpenCL, N_LIBOPENCL_FUNCTIONS)

    // The process's calls for a caller that holds a device the library
    // gave (so that they were loaded).
    static const LibOpenCL& loaded() { return vmac::LazyLibraryLoaded<LibOpenCL>(); }
};
