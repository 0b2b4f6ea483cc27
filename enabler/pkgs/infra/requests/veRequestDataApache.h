#pragma once

#include "veRequestData.h"

// The request data of the Apache adapter: plain values that the adapter
// fills from its request record. It never marks a request extended and has
// no impersonation token.
class veRequestDataApache : public veRequestData
{
public:
    void setEnvironment(const char* const* environment) override { m_environment = environment; }
    const char* const* environment() const override { return m_environment; }
    void setExtended(bool extended) override { m_extended = extended; }
    bool isExtended() const override { return m_extended; }
    void setUserId(int userId) override { m_userId = userId; }
    int userId() const override { return m_userId; }
    void setGroupId(int groupId) override { m_groupId = groupId; }
    int groupId() const override { return m_groupId; }
    void setRoot(const QByteArray& root) override { m_root = root; }
    QByteArray root() const override { return m_root; }
    void setRequestId(int requestId) override { m_requestId = requestId; }
    int requestId() const override { return m_requestId; }
    void setNativeRequest(veNativeRequest request) override { m_nativeRequest = request; }
    veNativeRequest nativeRequest() const override { return m_nativeRequest; }
    void setStatus(int status) override { m_status = status; }
    int status() const override { return m_status; }
    void setScriptPath(const QByteArray& path) override { m_scriptPath = path; }
    QByteArray scriptPath() const override { return m_scriptPath; }
    void setAuxiliaryText(const QByteArray& text) override { m_auxiliaryText = text; }
    QByteArray auxiliaryText() const override { return m_auxiliaryText; }
    // There is no impersonation for Apache requests: the token is dropped.
    void setImpersonationToken(veSystemHandle) override {}
    veSystemHandle impersonationToken() const override { return veInvalidHandle; }

private:
    const char* const* m_environment = nullptr;
    bool m_extended = false;
    int m_userId = 0;
    int m_groupId = 0;
    QByteArray m_root;
    int m_requestId = 0;
    veNativeRequest m_nativeRequest = nullptr;
    int m_status = 0;
    QByteArray m_scriptPath;
    QByteArray m_auxiliaryText;
};
