// Where a transition's steps are best blended: in the X server through the
// RENDER extension, or in this process (the compiler's vectorised loop) and
// uploaded through MIT-SHM. Thirty steps of a full-screen fade, and of a wipe
// made of two copies, each drawn into a pixmap, made the root's background
// and painted, with a round trip per step; CPU of this process and of the
// server.
//
//   Xvfb :9 -noreset -screen 0 1920x1080x24 & DISPLAY=:9 build/bench/blend_bench $!
#include <xcb/xcb.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <sys/resource.h>
using Clock = std::chrono::steady_clock;
static double cpu_self() { rusage u; getrusage(RUSAGE_SELF, &u); return u.ru_utime.tv_sec + u.ru_utime.tv_usec/1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec/1e6; }
static double cpu_pid(int pid) { char p[64]; snprintf(p, 64, "/proc/%d/stat", pid); FILE* f=fopen(p,"r"); unsigned long ut=0, st=0; char buf[1024]; fgets(buf, sizeof buf, f); fclose(f); char* s=strrchr(buf, ')'); int i=0; for(char* t=strtok(s+2," "); t; t=strtok(nullptr," ")) { ++i; if(i==12) ut=strtoul(t,0,10); if(i==13){ st=strtoul(t,0,10); break;} } return (ut+st)/100.0; }
int main(int argc, char** argv) {
  if (argc != 2) { std::fprintf(stderr, "usage: blend_bench X_SERVER_PID\n"); return 2; }
  int xpid = atoi(argv[1]);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  uint16_t W = scr->width_in_pixels, H = scr->height_in_pixels;
  auto pfr = xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
  xcb_render_pictformat_t fmt24 = 0;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(pfr); it.rem; xcb_render_pictforminfo_next(&it)) {
    if (it.data->depth == 24 && it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->direct.red_mask == 0xff && it.data->direct.red_shift == 16) fmt24 = it.data->id;
  }
  free(pfr);
  if (fmt24 == 0) { std::fprintf(stderr, "no 24-bit RENDER format\n"); return 1; }
  xcb_pixmap_t pm[3]; xcb_render_picture_t pic[3];
  xcb_gcontext_t gc = xcb_generate_id(c); 
  for (int i = 0; i < 3; ++i) { pm[i] = xcb_generate_id(c); xcb_create_pixmap(c, 24, pm[i], scr->root, W, H); pic[i] = xcb_generate_id(c); xcb_render_create_picture(c, pic[i], pm[i], fmt24, 0, nullptr); }
  xcb_create_gc(c, gc, pm[0], 0, nullptr);
  // fill A red-ish gradient-ish via PutImage stripes, B blue
  std::vector<uint8_t> row(W*4*64);
  for (int i=0;i<2;++i) for (int y=0;y<H;y+=64){ int h = std::min(64, H-y); for (size_t k=0;k<row.size();k+=4){ row[k]=i?200:(k/4)%256; row[k+1]=(y+k/4/W)%256; row[k+2]=i?30:200; row[k+3]=255;} xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm[i], gc, W, h, 0, y, 0, 24, W*4*h, row.data()); }
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const int steps = 30;
  // RENDER fade
  double c0 = cpu_self(), x0 = cpu_pid(xpid); auto t0 = Clock::now();
  for (int s = 1; s <= steps; ++s) {
    xcb_render_color_t col{0,0,0,(uint16_t)(65535*s/steps)};
    xcb_render_picture_t mask = xcb_generate_id(c); xcb_render_create_solid_fill(c, mask, col);
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, pic[0], 0, pic[2], 0,0,0,0,0,0,W,H);
    xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, pic[1], mask, pic[2], 0,0,0,0,0,0,W,H);
    xcb_render_free_picture(c, mask);
    xcb_change_window_attributes(c, scr->root, XCB_CW_BACK_PIXMAP, &pm[2]);
    xcb_clear_area(c, 0, scr->root, 0,0,W,H);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  double t = std::chrono::duration<double>(Clock::now()-t0).count();
  std::printf("RENDER fade: %d steps in %.1f ms wall; daemon cpu %.1f ms, X cpu %.0f ms\n", steps, t*1000, (cpu_self()-c0)*1000, (cpu_pid(xpid)-x0)*1000);
  // CPU fade with SHM put
  int id = shmget(IPC_PRIVATE, W*H*4, IPC_CREAT|0600); uint8_t* mem = (uint8_t*)shmat(id, nullptr, 0); shmctl(id, IPC_RMID, nullptr);
  uint32_t seg = xcb_generate_id(c); xcb_shm_attach(c, seg, id, 0);
  std::vector<uint8_t> A(W*H*4), B(W*H*4); for (size_t k=0;k<A.size();++k){A[k]=k*7; B[k]=k*13;}
  c0 = cpu_self(); x0 = cpu_pid(xpid); t0 = Clock::now();
  for (int s = 1; s <= steps; ++s) {
    const unsigned a = 256*s/steps;
    for (size_t k=0;k<A.size();++k) mem[k] = (uint8_t)((A[k]*(256-a) + B[k]*a) >> 8);
    xcb_shm_put_image(c, pm[2], gc, W, H, 0,0,W,H,0,0,24,XCB_IMAGE_FORMAT_Z_PIXMAP,0,seg,0);
    xcb_change_window_attributes(c, scr->root, XCB_CW_BACK_PIXMAP, &pm[2]);
    xcb_clear_area(c, 0, scr->root, 0,0,W,H);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  t = std::chrono::duration<double>(Clock::now()-t0).count();
  std::printf("CPU fade + SHM: %d steps in %.1f ms wall; daemon cpu %.1f ms, X cpu %.0f ms\n", steps, t*1000, (cpu_self()-c0)*1000, (cpu_pid(xpid)-x0)*1000);
  // wipe: copy area growing
  c0 = cpu_self(); x0 = cpu_pid(xpid); t0 = Clock::now();
  for (int s = 1; s <= steps; ++s) {
    uint16_t w = W*s/steps;
    xcb_copy_area(c, pm[0], pm[2], gc, 0,0,0,0,W,H);
    xcb_copy_area(c, pm[1], pm[2], gc, W-w,0,W-w,0,w,H);
    xcb_change_window_attributes(c, scr->root, XCB_CW_BACK_PIXMAP, &pm[2]);
    xcb_clear_area(c, 0, scr->root, 0,0,W,H);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  t = std::chrono::duration<double>(Clock::now()-t0).count();
  std::printf("wipe (CopyArea): %d steps in %.1f ms wall; daemon cpu %.1f ms, X cpu %.0f ms\n", steps, t*1000, (cpu_self()-c0)*1000, (cpu_pid(xpid)-x0)*1000);
  xcb_shm_detach(c, seg);
  shmdt(mem);
  xcb_disconnect(c);
}
