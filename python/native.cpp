// baseloader._native: the C++ library's calls for Python. The GIL is let go
// for every call that waits (a load, a station's commands and its end) and
// taken again only to call back into Python.
#include <baseloader/baseloader.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <string>

namespace py = pybind11;

namespace {

const char* kindName(baseloader::LoadEvent::Kind kind) {
  switch (kind) {
    case baseloader::LoadEvent::Kind::Started:
      return "started";
    case baseloader::LoadEvent::Kind::BlockCount:
      return "block_count";
    case baseloader::LoadEvent::Kind::BlockStarted:
      return "block_started";
    case baseloader::LoadEvent::Kind::Retry:
      return "retry";
    case baseloader::LoadEvent::Kind::BlockAccepted:
      return "block_accepted";
    case baseloader::LoadEvent::Kind::Finished:
      return "finished";
  }
  return "?";
}

const char* kindName(baseloader::StationEvent::Kind kind) {
  using K = baseloader::StationEvent::Kind;
  switch (kind) {
    case K::Present:
      return "present";
    case K::Removed:
      return "removed";
    case K::Started:
      return "started";
    case K::BlockAccepted:
      return "block_accepted";
    case K::Ended:
      return "ended";
    case K::Quarantined:
      return "quarantined";
    case K::Cleared:
      return "cleared";
    case K::AwaitingOperator:
      return "awaiting_operator";
    case K::Stopping:
      return "stopping";
  }
  return "?";
}

py::dict resultDict(const baseloader::LoadResult& r) {
  py::dict d;
  d["result"] = r.result;
  d["exit_code"] = r.exitCode;
  d["port"] = r.port;
  d["device"] = r.device;
  d["ack"] = r.ack < 0 ? py::object(py::none()) : py::object(py::int_(r.ack));
  d["blocks"] = r.blocks;
  d["stopped_block"] =
      r.stoppedBlock < 0 ? py::object(py::none()) : py::object(py::int_(r.stoppedBlock));
  d["blocks_accepted"] = r.blocksAccepted;
  d["requests_sent"] = r.requestsSent;
  d["retries"] = r.retries;
  d["reason"] = r.reason.empty() ? py::object(py::none()) : py::object(py::str(r.reason));
  return d;
}

// A Python callable as the load's observer: False from it, or an exception,
// stops the load; the exception is raised again once the load has ended.
class PyObserver final : public baseloader::LoadObserver {
 public:
  explicit PyObserver(py::object callback) : callback_(std::move(callback)) {}
  ~PyObserver() override {
    try {
      py::gil_scoped_acquire gil;
      callback_ = py::object();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the interpreter is gone; nothing to let go
    }
  }
  Reply onEvent(const baseloader::LoadEvent& e) override {
    py::gil_scoped_acquire gil;
    if (error_) return Reply::Stop;
    try {
      py::dict d;
      d["kind"] = kindName(e.kind);
      d["block"] = e.block < 0 ? py::object(py::none()) : py::object(py::int_(e.block));
      d["blocks"] = e.blocks;
      if (!e.device.empty()) d["device"] = e.device;
      const py::object answer = callback_(d);
      if (!answer.is_none() && !answer.cast<bool>()) return Reply::Stop;
    } catch (py::error_already_set& failure) {
      error_ = std::make_unique<py::error_already_set>(std::move(failure));
      return Reply::Stop;
    }
    return Reply::Continue;
  }
  void raiseIfFailed() {
    if (error_) throw std::move(*error_);
  }

 private:
  py::object callback_;
  std::unique_ptr<py::error_already_set> error_;
};

// A Python handler held by the station's threads: let go with the GIL,
// whichever thread lets go of it last.
struct HeldHandler {
  py::object handler;
  explicit HeldHandler(py::object h) : handler(std::move(h)) {}
  HeldHandler(const HeldHandler&) = delete;
  HeldHandler& operator=(const HeldHandler&) = delete;
  ~HeldHandler() {
    try {
      py::gil_scoped_acquire gil;
      handler = py::object();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the interpreter is gone; nothing to let go
    }
  }
};

// The station, closed (cancelled, joined) with the GIL let go: its news
// thread may be waiting for the GIL to tell a handler.
class NativeStation {
 public:
  explicit NativeStation(const baseloader::StationOptions& options)
      : station_(std::make_unique<baseloader::Station>(options)) {}
  ~NativeStation() {
    try {
      close();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor throws nothing
    }
  }
  baseloader::Station& get() {
    if (!station_) throw std::runtime_error("the station is closed");
    return *station_;
  }
  void close() {
    py::gil_scoped_release release;
    station_.reset();
  }

 private:
  std::unique_ptr<baseloader::Station> station_;
};

py::dict commandDict(const baseloader::CommandResult& r) {
  py::dict d;
  switch (r.status) {
    case baseloader::CommandResult::Status::Accepted:
      d["status"] = "accepted";
      break;
    case baseloader::CommandResult::Status::Refused:
      d["status"] = "refused";
      break;
    case baseloader::CommandResult::Status::NoSuchSlot:
      d["status"] = "no_such_slot";
      break;
  }
  d["reason"] = r.reason.empty() ? py::object(py::none()) : py::object(py::str(r.reason));
  return d;
}

// A command taken with the GIL let go: it waits for the station's lock.
template <typename F>
py::dict command(NativeStation& s, F f) {
  baseloader::Station& station = s.get();
  baseloader::CommandResult result;
  {
    py::gil_scoped_release release;
    result = f(station);
  }
  return commandDict(result);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The C++ library's calls; use the baseloader package, not this module.";
  static py::exception<baseloader::Error> error(m, "NativeError");
  // NOLINTNEXTLINE(performance-unnecessary-value-param): pybind11's translator type
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const baseloader::Error& e) {
      static const char* const kinds[] = {"usage", "image", "port", "file"};
      py::object args = py::make_tuple(kinds[static_cast<int>(e.kind())], e.exitCode(), e.what());
      PyErr_SetObject(error.ptr(), args.ptr());
    }
  });

  m.def("version", &baseloader::version);
  m.def("assemble_image", [] {
    baseloader::Image image = baseloader::assembleImage();
    return py::make_tuple(py::bytes(image.bytes), image.warnings);
  });
  m.def("merge_parts", [](const py::bytes& header, const py::bytes& footer) {
    return py::bytes(baseloader::mergeParts(header, footer));
  });
  m.def("list_ports", [] {
    py::list out;
    for (const baseloader::PortInfo& p : baseloader::listPorts()) {
      py::dict d;
      d["name"] = p.name;
      d["description"] = p.description;
      d["manufacturer"] = p.manufacturer;
      d["product"] = p.product;
      d["vendor_id"] = p.vendorId;
      d["product_id"] = p.productId;
      d["serial_number"] = p.serialNumber;
      d["location"] = p.location;
      d["console"] = p.console;
      out.append(d);
    }
    return out;
  });
  m.def("resolve_port", &baseloader::resolvePort, py::call_guard<py::gil_scoped_release>());

  py::class_<baseloader::CancelToken>(m, "CancelToken")
      .def(py::init<>())
      .def("cancel", &baseloader::CancelToken::cancel)
      .def_property_readonly("cancelled", &baseloader::CancelToken::cancelled);

  m.def(
      "load",
      [](const std::string& port, const py::bytes& image, py::object onEvent, bool fast,
         baseloader::CancelToken* cancel) {
        const std::string bytes = image;
        std::unique_ptr<PyObserver> observer;
        if (!onEvent.is_none()) observer = std::make_unique<PyObserver>(std::move(onEvent));
        baseloader::LoadResult result;
        std::string record;
        {
          py::gil_scoped_release release;
          result = baseloader::loadPort(port, bytes, baseloader::LoadOptions{fast}, observer.get(),
                                        cancel);
          record = baseloader::recordLine(result);
        }
        if (observer) observer->raiseIfFailed();
        return py::make_tuple(resultDict(result), record);
      },
      py::arg("port"), py::arg("image"), py::arg("on_event"), py::arg("fast"), py::arg("cancel"));

  py::class_<NativeStation>(m, "Station")
      .def(py::init([](const std::vector<std::pair<std::string, std::string>>& slots,
                       const py::bytes& image, const std::string& next, int quarantine,
                       long long count, bool fast, const std::string& report) {
        baseloader::StationOptions o;
        for (const auto& [name, port] : slots) o.slots.push_back({name, port});
        o.image = image;
        if (next == "key")
          o.next = baseloader::StationOptions::Next::Key;
        else if (next != "unplug")
          throw baseloader::Error(baseloader::Error::Kind::Usage, 64,
                                  "--next takes unplug or key, not " + next);
        o.quarantine = quarantine;
        o.count = count;
        o.fast = fast;
        o.report = report;
        py::gil_scoped_release release;
        return std::make_unique<NativeStation>(o);
      }))
      .def("subscribe",
           [](NativeStation& s, py::object handler) {
             auto held = std::make_shared<HeldHandler>(std::move(handler));
             s.get().subscribe([held](const baseloader::StationEvent& e) {
               py::gil_scoped_acquire gil;
               py::dict d;
               d["kind"] = kindName(e.kind);
               d["slot"] =
                   e.slotName.empty() ? py::object(py::none()) : py::object(py::str(e.slotName));
               d["slot_index"] = e.slot;
               d["unit"] = e.unit;
               if (e.kind == baseloader::StationEvent::Kind::BlockAccepted) {
                 d["block"] = e.block;
                 d["blocks"] = e.blocks;
               }
               if (e.kind == baseloader::StationEvent::Kind::Quarantined)
                 d["failed_in_row"] = e.failedInRow;
               if (e.kind == baseloader::StationEvent::Kind::Ended)
                 d["result"] = resultDict(e.result);
               try {
                 held->handler(d);
               } catch (py::error_already_set& failure) {
                 // Nothing may stop the station's news: said, and passed over.
                 failure.discard_as_unraisable("baseloader station event handler");
               }
             });
           })
      .def("start", [](NativeStation& s) { s.get().start(); })
      .def("wait",
           [](NativeStation& s) {
             baseloader::Station& station = s.get();
             py::gil_scoped_release release;
             station.wait();
           })
      .def("next",
           [](NativeStation& s, std::size_t slot) {
             return command(s, [slot](baseloader::Station& t) { return t.next(slot); });
           })
      .def("clear",
           [](NativeStation& s, std::size_t slot) {
             return command(s, [slot](baseloader::Station& t) { return t.clear(slot); });
           })
      .def("scan",
           [](NativeStation& s, std::size_t slot, const std::string& serial) {
             return command(
                 s, [slot, &serial](baseloader::Station& t) { return t.scan(slot, serial); });
           })
      .def("stop",
           [](NativeStation& s) {
             return command(s, [](baseloader::Station& t) { return t.stop(); });
           })
      .def("cancel",
           [](NativeStation& s) {
             return command(s, [](baseloader::Station& t) { return t.cancel(); });
           })
      .def("command",
           [](NativeStation& s, const std::string& line) {
             return command(s, [&line](baseloader::Station& t) { return t.command(line); });
           })
      .def("slot", [](NativeStation& s, const std::string& name) { return s.get().slot(name); })
      .def("tallies",
           [](NativeStation& s) {
             py::list out;
             for (const baseloader::SlotTally& t : s.get().tallies()) {
               py::dict d;
               d["slot"] = t.name;
               d["loaded"] = t.loaded;
               d["failed"] = t.failed;
               d["quarantined"] = t.quarantined;
               out.append(d);
             }
             return out;
           })
      .def_property_readonly("station_run", [](NativeStation& s) { return s.get().stationRun(); })
      .def("close", &NativeStation::close);
}
