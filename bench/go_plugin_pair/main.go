// Command go_plugin_pair is the reference the plugin path is measured
// beside: a host and a plugin process written the way Go plugin hosts are
// built today, gRPC (grpc-go) over hashicorp's yamux on the plugin's
// standard input and output, serving the same PluginService calls.
//
// Started without -plugin it is the host: it starts itself again as the
// plugin with pipes on stdin/stdout, serves PluginService on every stream
// the plugin opens, waits for the plugin's RpcStream and then sends
// -warmup + -n AGENT_REQUEST calls one after another, timing each until the
// plugin's PLUGIN_RESPONSE is back. It prints one line per timed round trip,
// the nanoseconds it took, and exits 0. The plugin registers, opens the RPC
// stream and answers every request, each on a goroutine of its own, with
// its payload and metadata (the test plugin's "echo").
package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"strconv"
	"sync"
	"time"

	emptypb "github.com/golang/protobuf/ptypes/empty"
	"github.com/hashicorp/yamux"
	"google.golang.org/grpc"

	pb "kelmoriapb"
)

type pipes struct {
	io.Reader
	io.WriteCloser
}

func yamuxConfig() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	return cfg
}

// ---------------------------------------------------------------- host

type host struct {
	pb.UnimplementedPluginServiceServer
	streams chan pb.PluginService_RpcStreamServer
	done    chan struct{}
}

func (h *host) Register(ctx context.Context, req *pb.RegisterRequest) (*pb.RegisterResponse, error) {
	return &pb.RegisterResponse{AssignedId: req.GetManifest().GetName() + "-1", InstanceSecret: "secret"}, nil
}

func (h *host) Publish(ctx context.Context, req *pb.PublishRequest) (*emptypb.Empty, error) {
	return &emptypb.Empty{}, nil
}

func (h *host) RegisterRpcHandler(ctx context.Context, req *pb.RegisterRpcHandlerRequest) (*pb.RegisterRpcHandlerResponse, error) {
	return &pb.RegisterRpcHandlerResponse{Success: true}, nil
}

func (h *host) NotifyReady(ctx context.Context, req *pb.NotifyReadyRequest) (*pb.NotifyReadyResponse, error) {
	return &pb.NotifyReadyResponse{}, nil
}

func (h *host) RpcStream(s pb.PluginService_RpcStreamServer) error {
	h.streams <- s
	<-h.done
	return nil
}

func runHost(warmup, n, payloadSize int) error {
	self, err := os.Executable()
	if err != nil {
		return err
	}
	cmd := exec.Command(self, "-plugin")
	cmd.Stderr = os.Stderr
	toPlugin, err := cmd.StdinPipe()
	if err != nil {
		return err
	}
	fromPlugin, err := cmd.StdoutPipe()
	if err != nil {
		return err
	}
	if err := cmd.Start(); err != nil {
		return err
	}
	session, err := yamux.Server(pipes{fromPlugin, toPlugin}, yamuxConfig())
	if err != nil {
		return err
	}
	h := &host{streams: make(chan pb.PluginService_RpcStreamServer, 1), done: make(chan struct{})}
	server := grpc.NewServer()
	pb.RegisterPluginServiceServer(server, h)
	go server.Serve(session) // a yamux session is a net.Listener

	var stream pb.PluginService_RpcStreamServer
	select {
	case stream = <-h.streams:
	case <-time.After(30 * time.Second):
		return errors.New("the plugin opened no RPC stream within 30 s")
	}
	payload := make([]byte, payloadSize)
	for i := range payload {
		payload[i] = 'x'
	}
	samples := make([]int64, 0, n)
	for i := 0; i < warmup+n; i++ {
		id := strconv.Itoa(i)
		t0 := time.Now()
		err := stream.Send(&pb.RpcCall{
			RequestId:   id,
			CallType:    pb.RpcCall_AGENT_REQUEST,
			Exchange:    "demo.v1.api",
			MethodTopic: "echo",
			Payload:     payload,
			Metadata:    map[string]string{"x": "1"},
		})
		if err != nil {
			return err
		}
		reply, err := stream.Recv()
		if err != nil {
			return err
		}
		d := time.Since(t0)
		if reply.GetRequestId() != id || reply.GetCallType() != pb.RpcCall_PLUGIN_RESPONSE {
			return fmt.Errorf("unexpected reply %v", reply)
		}
		if i >= warmup {
			samples = append(samples, d.Nanoseconds())
		}
	}
	for _, s := range samples {
		fmt.Println(s)
	}
	close(h.done)
	server.Stop()
	session.Close()
	toPlugin.Close()
	return cmd.Wait()
}

// ---------------------------------------------------------------- plugin

func runPlugin() error {
	session, err := yamux.Client(pipes{os.Stdin, os.Stdout}, yamuxConfig())
	if err != nil {
		return err
	}
	dial := func(ctx context.Context, _ string) (net.Conn, error) { return session.Open() }
	conn, err := grpc.Dial("plugin", grpc.WithInsecure(), grpc.WithBlock(), grpc.WithContextDialer(dial))
	if err != nil {
		return err
	}
	defer conn.Close()
	client := pb.NewPluginServiceClient(conn)
	ctx := context.Background()
	if _, err := client.Register(ctx, &pb.RegisterRequest{Manifest: &pb.PluginManifest{Name: "bench", Version: "1.0.0"}}); err != nil {
		return err
	}
	if _, err := client.RegisterRpcHandler(ctx, &pb.RegisterRpcHandlerRequest{Exchange: "demo.v1.api", MethodTopic: "echo"}); err != nil {
		return err
	}
	stream, err := client.RpcStream(ctx)
	if err != nil {
		return err
	}
	if _, err := client.NotifyReady(ctx, &pb.NotifyReadyRequest{}); err != nil {
		return err
	}
	// Each request on a goroutine of its own, as a plugin serving requests
	// concurrently does (the C++ SDK runs each on a handler thread); gRPC
	// allows one Send at a time.
	var sendMu sync.Mutex
	for {
		call, err := stream.Recv()
		if err != nil {
			return nil // the host is done
		}
		if call.GetCallType() != pb.RpcCall_AGENT_REQUEST {
			continue
		}
		go func(call *pb.RpcCall) {
			reply := &pb.RpcCall{
				RequestId:   call.GetRequestId(),
				CallType:    pb.RpcCall_PLUGIN_RESPONSE,
				Exchange:    call.GetExchange(),
				MethodTopic: call.GetMethodTopic(),
				Payload:     call.GetPayload(),
				Metadata:    call.GetMetadata(),
			}
			sendMu.Lock()
			defer sendMu.Unlock()
			stream.Send(reply)
		}(call)
	}
}

func main() {
	plugin := flag.Bool("plugin", false, "run as the plugin (the host starts it so)")
	warmup := flag.Int("warmup", 200, "untimed round trips first")
	n := flag.Int("n", 2000, "timed round trips")
	payloadSize := flag.Int("payload", 64, "request payload bytes")
	flag.Parse()
	var err error
	if *plugin {
		err = runPlugin()
	} else {
		err = runHost(*warmup, *n, *payloadSize)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "go_plugin_pair:", err)
		os.Exit(1)
	}
}
