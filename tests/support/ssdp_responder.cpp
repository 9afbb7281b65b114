/*
 * Plays a UPnP gateway on loopback. A background thread answers each M-SEARCH datagram with a
 * LOCATION on the embedded HTTP server, whose handler serves either a device description or a SOAP
 * reply. The destructor stops and joins the thread before any member is destroyed, so http_ is
 * still whole while Run builds the location.
 */
#include "support/ssdp_responder.h"

namespace kvtest {

namespace {
const char* const kUnusable =
    "<?xml version=\"1.0\"?><root><device><friendlyName>none</friendlyName></device></root>";
const char* const kGateway =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>test gateway</friendlyName>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl</controlURL>"
    "<eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList></device></deviceList>"
    "</device></deviceList></device></root>";
}  // namespace

SsdpResponder::SsdpResponder()
    : http_([this](const HttpRequest& r, kv::TcpSocket& s) {
          // Any POST is taken as a control action and answered as a success, whatever the action;
          // only bodies naming AddPortMapping raise the count.
          if (r.requestLine.rfind("POST", 0) == 0) {
              const bool add = r.body.find("AddPortMapping") != std::string::npos;
              if (add) ++mappings_;
              const std::string body =
                  "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                  "<u:Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                  "<NewConnectionStatus>Connected</NewConnectionStatus></u:Response></s:Body></s:Envelope>";
              s.SendAll(HttpReply("200 OK", body, "Content-Type: text/xml\r\n"));
              return;
          }
          // Every other request, whatever its path, gets the description that usable_ chooses at
          // that moment.
          s.SendAll(HttpReply("200 OK", usable_ ? kGateway : kUnusable, "Content-Type: text/xml\r\n"));
      })
{
    // Port 0 lets the system pick a free port, which is read back from the bound address.
    sock_.Bind(kv::kLoopback, 0);
    port_ = sock_.LocalAddress().port;
    thread_ = std::thread([this] { Run(); });
}

SsdpResponder::~SsdpResponder()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void SsdpResponder::Run()
{
    char buf[4096];
    while (!stop_) {
        kv::SockAddr from;
        // The 50 ms wait bounds how long the loop takes to see stop_; a timeout gives n <= 0.
        const long n = sock_.RecvFrom(buf, sizeof buf, from, 50);
        if (n <= 0) continue;
        const std::string req(buf, size_t(n));
        if (req.rfind("M-SEARCH", 0) != 0) continue;
        ++searches_;
        std::string st;
        const size_t at = req.find("\r\nST: ");
        // Echoes the ST value, e.g. "\r\nST: ssdp:all\r\n" gives "ssdp:all"; a datagram with no ST
        // line gets an empty one.
        if (at != std::string::npos) st = req.substr(at + 6, req.find("\r\n", at + 6) - at - 6);
        const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                                  "\r\nLOCATION: " + http_.Url("/rootDesc.xml") + "\r\nSERVER: test\r\n\r\n";
        sock_.SendTo(from, reply.data(), reply.size());
    }
}

}  // namespace kvtest
