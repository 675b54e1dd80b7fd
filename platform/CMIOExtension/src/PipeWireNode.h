// The camera service's PipeWire side (internal to the platform layer): while a device is
// published, each of its source streams is also a PipeWire video source node, so that programs
// which find cameras through PipeWire (the camera portal, GStreamer, pw-v4l2) can open it.
//
// PipeWire consumers of one node count together as one client of the stream: when PipeWire starts
// running the node (the first consumer) the client connects and starts the stream through the
// provider and stream sources, exactly as a camera-service client does; when the node stops
// running (the last consumer left) the stream is stopped and the client disconnects.
//
// All PipeWire work runs on a pw_thread_loop of its own; the service's threads only hand it
// frames and device changes and never wait for it. Without a PipeWire daemon one line is logged
// and the service goes on alone; the connection is retried every second, so a daemon that
// starts later, or comes back after going away, gets the nodes (again).
#pragma once

#include <CoreMediaIO/CMIOExtension.h>

#include <functional>
#include <memory>

namespace plimo_camera_service {

class PipeWireNodes {
  public:
    // Runs a task on the service's serial executor, where the sources are called.
    using Post = std::function<void(std::function<void()>)>;

    PipeWireNodes(std::weak_ptr<CMIOExtensionProvider> provider, Post post);
    ~PipeWireNodes();
    PipeWireNodes(const PipeWireNodes&) = delete;
    PipeWireNodes& operator=(const PipeWireNodes&) = delete;

    // The device was published or changed (a stream added): its source streams get nodes.
    void publish(const std::shared_ptr<CMIOExtensionDevice>& device);

    // A picture sent on a source stream: goes to the stream's node when PipeWire consumers
    // started it. Never blocks.
    void send(const CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
              uint64_t hostTimeInNanoseconds);

    // The client that stands for the PipeWire consumers of the stream, while they stream from it.
    std::shared_ptr<CMIOExtensionClient> streamingClient(const CMIOExtensionStream& stream) const;

    // Removes every node and ends the PipeWire thread; the streams that PipeWire consumers started
    // are stopped through the executor (post it before the executor finishes).
    void stop();

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace plimo_camera_service
