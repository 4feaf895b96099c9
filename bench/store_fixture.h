#pragma once

// The store the benchmarks read and write: `count` services as the helper's store holds them.

#include <string>

#include "platform/netprefs/plist.h"

namespace bench {

// `count` enabled services with proxies and a few keys the helper does not manage.
inline std::string storeBytes(int count) {
    using platform::plist::Value;
    Value services = Value::array();
    for (int i = 0; i < count; ++i) {
        Value exceptions = Value::array();
        exceptions.append(Value::string("*.local"));
        exceptions.append(Value::string("169.254/16"));
        Value config = Value::dictionary();
        config.set("ExceptionsList", std::move(exceptions));
        config.set("FTPPassive", Value::integer(1));
        config.set("HTTPEnable", Value::integer(1));
        config.set("HTTPProxy", Value::string("proxy.example.net"));
        config.set("HTTPPort", Value::integer(3128));
        config.set("SOCKSEnable", Value::integer(0));
        Value proxies = Value::dictionary();
        proxies.set("Configuration", std::move(config));
        Value service = Value::dictionary();
        service.set("ServiceID", Value::string("service-" + std::to_string(i)));
        service.set("Name", Value::string("Ethernet " + std::to_string(i)));
        service.set("Enabled", Value::boolean(true));
        service.set("Proxies", std::move(proxies));
        services.append(std::move(service));
    }
    Value root = Value::dictionary();
    root.set("Services", std::move(services));
    return platform::plist::toXml(root);
}

}  // namespace bench
