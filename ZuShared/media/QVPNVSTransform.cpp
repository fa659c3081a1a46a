#include "ZuShared/media/QVPNVSTransform.h"

#include <cstring>

QVPNVSTransform::QVPNVSTransform(const QVPNVSKernelSet& kernels)
    : m_kernels(&kernels)
{
    std::memset(&m_planes, 0, sizeof m_planes);
    std::memset(m_workspace, 0, sizeof m_workspace);
    uint16_t luma[64], chroma[64];
    QVPNVSBuildDivisors(8, QVPNVSComponent::Luma, luma);
    QVPNVSBuildDivisors(8, QVPNVSComponent::Chroma, chroma);
    setDivisors(luma, chroma);
}

void QVPNVSTransform::setDivisors(const uint16_t luma[64], const uint16_t chroma[64])
{
    std::memcpy(m_divisors[0], luma, sizeof m_divisors[0]);
    std::memcpy(m_divisors[1], chroma, sizeof m_divisors[1]);
    QVPNVSBuildReciprocalTable(luma, m_reciprocal[0]);
    QVPNVSBuildReciprocalTable(chroma, m_reciprocal[1]);
}

void QVPNVSTransform::transformTile(const uint8_t* topLeft, size_t pitch, int32_t width, int32_t height, int16_t* coefficients)
{
    if (width < 1 || height < 1)
        return;
    width = width < 8 ? width : 8;
    height = height < 8 ? height : 8;
    // Rows below the frame are never read: the converter repeats the last
    // valid row instead, so their addresses only need to be harmless.
    const uint8_t* rows[8];
    for (int32_t r = 0; r < 8; ++r)
        rows[r] = topLeft + size_t(r < height ? r : height - 1) * pitch;
    m_kernels->convertColors(rows, width, height, m_planes);
    for (int32_t component = 0; component < 3; ++component) {
        m_kernels->convertSamples(m_planes.samples[component], m_workspace);
        m_kernels->forwardDCT(m_workspace);
        m_kernels->quantize(coefficients + 64 * component, m_reciprocal[component == 0 ? 0 : 1], m_workspace);
    }
}

QVPNVSInverseTransform::QVPNVSInverseTransform(const QVPNVSKernelSet& kernels)
    : m_kernels(&kernels)
{
    std::memset(m_samples, 0, sizeof m_samples);
    setQuantFactor(8);
}

void QVPNVSInverseTransform::setQuantFactor(int32_t factor)
{
    QVPNVSBuildDivisors(factor, QVPNVSComponent::Luma, m_divisors[0]);
    QVPNVSBuildDivisors(factor, QVPNVSComponent::Chroma, m_divisors[1]);
}

void QVPNVSInverseTransform::setDivisors(const uint16_t luma[64], const uint16_t chroma[64])
{
    std::memcpy(m_divisors[0], luma, sizeof m_divisors[0]);
    std::memcpy(m_divisors[1], chroma, sizeof m_divisors[1]);
}

void QVPNVSInverseTransform::reconstructTile(const int16_t* coefficients, uint8_t* topLeft, size_t pitch, int32_t width, int32_t height)
{
    if (width < 1 || height < 1)
        return;
    width = width < 8 ? width : 8;
    height = height < 8 ? height : 8;
    for (int32_t component = 0; component < 3; ++component)
        m_kernels->inverseBlock(coefficients + 64 * component, m_divisors[component == 0 ? 0 : 1], m_samples[component]);
    m_kernels->convertToPixels(m_samples[0], m_samples[1], m_samples[2], topLeft, pitch, width, height);
}
